// Test doubles for the vSphere client: a transport that records each request
// and answers with scripted replies, decoded by the real SOAP reply parser.
// Header-only; used by the unit tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fixtures.h"
#include "soap/caller.h"
#include "soap/reply_parser.h"
#include "soap/request.h"

namespace vmomi::fake {

// The transport's text for an exchange cut short by its deadline.
inline constexpr char kDeadlineText[] = "Post \"https://esxi.localdomain/sdk\": context deadline exceeded";

using base::fake::FakeClock;

// One scripted answer of the host.
struct Reply {
  std::string body;                    // a whole SOAP reply
  base::Duration takes{};              // how long the host takes to answer
  bool silent = false;                 // accepts the request, never answers
  std::optional<base::Error> failure;  // a transport failure instead of a reply
};

// A request that reached the host.
struct Sent {
  std::string request;
  std::optional<base::Deadline> deadline;
  base::TimePoint at;
};

// The operation element's name in a request document.
inline std::string OperationOf(std::string_view request) {
  constexpr std::string_view kBody = "<soapenv:Body><";
  size_t at = request.find(kBody);
  if (at == std::string_view::npos) return {};
  at += kBody.size();
  size_t end = request.find_first_of(" >", at);
  return std::string(request.substr(at, end - at));
}

// The host's side of the fake transport: what it will answer and what it
// was sent, on the clock that the host's time passes on. Outlives the client
// that owns the FakeCaller, so a test can read it after a failed Connect.
struct ScriptedHost {
  FakeClock clock;
  std::deque<Reply> script;    // answers in order
  std::optional<Reply> forever;  // the answer once `script` is used up
  // Answers instead of `forever` once `script` is used up, from the request
  // and its deadline; none: fall through to `forever`.
  std::function<std::optional<Reply>(std::string_view request, std::optional<base::Deadline> deadline)> responder;
  std::vector<Sent> sent;
  size_t chunk = size_t{1} << 20;  // replies are fed to the parser in pieces of this size

  // The operations of the requests sent, in order.
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const Sent& s : sent) ops.push_back(OperationOf(s.request));
    return ops;
  }
  // The version element of each WaitForUpdatesEx sent, in order ("" without one).
  std::vector<std::string> WaitVersions() const {
    std::vector<std::string> v;
    for (const Sent& s : sent) {
      if (OperationOf(s.request) != "WaitForUpdatesEx") continue;
      size_t a = s.request.find("<version>"), b = s.request.find("</version>");
      v.push_back(a == std::string::npos ? "" : s.request.substr(a + 9, b - a - 9));
    }
    return v;
  }
};

// Answers from the host's script. Honours the deadline the way the real
// transport does: a request due after it fails at once without reaching the
// host; a reply that would come after it does not come.
class FakeCaller final : public soap::Caller {
 public:
  explicit FakeCaller(ScriptedHost& host) : host_(host) {}

  base::Status Call(std::string_view request, soap::ReplyHandler& handler,
                    std::optional<base::Deadline> deadline) override {
    FakeClock& clock = host_.clock;
    if (deadline && clock.Now() >= *deadline) return base::Fail(kDeadlineText);
    host_.sent.push_back(Sent{std::string(request), deadline, clock.Now()});
    std::optional<Reply> answered;
    if (host_.script.empty() && host_.responder) answered = host_.responder(request, deadline);
    if (host_.script.empty() && !answered && !host_.forever) return base::Fail("fake host: no reply scripted");
    Reply reply = !host_.script.empty() ? std::move(host_.script.front()) : answered ? std::move(*answered) : *host_.forever;
    if (!host_.script.empty()) host_.script.pop_front();
    if (reply.silent) {
      // Without a deadline this would hang for ever; the test fails instead.
      if (!deadline) return base::Fail("fake host: silent request without a deadline");
      clock.SleepUntil(*deadline);
      return base::Fail(kDeadlineText);
    }
    clock.Advance(reply.takes);
    if (deadline && clock.Now() >= *deadline) return base::Fail(kDeadlineText);
    if (reply.failure) return std::unexpected(*reply.failure);
    soap::ReplyParser parser(handler, soap::OperationOf(request));
    std::string_view body = reply.body;
    while (!body.empty()) {
      size_t n = std::min(body.size(), host_.chunk);
      if (auto st = parser.Feed(body.substr(0, n)); !st) return st;
      body.remove_prefix(n);
    }
    return parser.Finish();
  }

 private:
  ScriptedHost& host_;
};

using base::fake::ReadFixture;

inline Reply Answer(std::string body, base::Duration takes = {}) {
  Reply r;
  r.body = std::move(body);
  r.takes = takes;
  return r;
}
inline Reply Silence() {
  Reply r;
  r.silent = true;
  return r;
}
inline Reply Failure(std::string text) {
  Reply r;
  r.failure = base::Error{std::move(text), {}};
  return r;
}
inline Reply Response(const std::string& name, base::Duration takes = {}) {
  return Answer(ReadFixture("responses/" + name), takes);
}
inline std::string Request(const std::string& name) { return ReadFixture("requests/" + name); }

// A reply whose Body holds `<operation>Response` with `content` inside.
inline std::string ReplyBody(std::string_view operation, std::string_view content) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n<";
  s.append(operation).append("Response xmlns=\"urn:vim25\">").append(content);
  s.append("</").append(operation).append("Response>\n</soapenv:Body>\n</soapenv:Envelope>\n");
  return s;
}

// A SOAP Fault reply of the VMware fault type `type`.
inline std::string FaultBody(std::string_view type, std::string_view faultString) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n<soapenv:Fault>"
      "<faultcode>ServerFaultCode</faultcode><faultstring>";
  s.append(faultString).append("</faultstring><detail><").append(type).append("Fault xmlns=\"urn:vim25\" xsi:type=\"");
  s.append(type).append("\"></").append(type).append("Fault></detail></soapenv:Fault>\n</soapenv:Body>\n</soapenv:Envelope>\n");
  return s;
}

// `text` with the first `from` replaced by `to`; empty when `from` is absent.
inline std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return {};
  return text.replace(at, from.size(), to);
}

}  // namespace vmomi::fake
