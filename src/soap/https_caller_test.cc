/*
 * Runs the libcurl transport against a scripted TLS server on 127.0.0.1. A test gives TestServer a
 * certificate name and a JSON list of planned replies, which answer the requests in order, the
 * last one also serving requests beyond the list. It then makes a caller, posts through Call, and
 * compares the Recorder's trace or the error text, and often the requests the server noted, with
 * what it expects. Tests about idle time and deadlines put ShiftedClock or FakeClock in place of
 * the system's clock, while libcurl's own timers go on in real time.
 */
#include "soap/https_caller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/build_config.h"
#include "base/testing/fake_clock.h"
#include "soap/testing/https_server.h"
#include "soap/testing/stalled_send.h"
#include "soap/request.h"

namespace soap {
namespace {

using std::chrono::milliseconds;
using fake::TestServer;

std::string Fixture(const std::string& name) { return std::string(VK_FIXTURES_DIR) + "/responses/" + name; }

// The trace of the events, as in the reply parser's tests.
class Recorder : public ReplyHandler {
 public:
  // Grows over every reply fed to the same Recorder and is not cleared between calls, so a test
  // that compares it after several successful calls needs a fresh Recorder for each.
  std::string trace;
  // The type is written only when there is one, so an element without it traces as "<name>". The
  // third argument is left out of the trace.
  void Start(std::string_view name, std::string_view type, std::string_view) override {
    trace += "<" + std::string(name) + (type.empty() ? "" : " type=" + std::string(type)) + ">";
  }
  void Text(std::string_view text) override { trace += text; }
  void End(std::string_view name) override { trace += "</" + std::string(name) + ">"; }
};

// A request and the reply that answers it; kLogin answers Login.xml.
const std::string kRequest = Document("CreateContainerView", "ViewManager", "ViewManager", "");
const std::string kLogin = Document("Login", "SessionManager", "ha-sessionmgr", "");
// One entry of a server plan, not a plan: tests put it between brackets, alone or joined to other
// entries by commas.
const std::string kViewReply = "{\"body_file\": \"" + Fixture("CreateContainerView.xml") + "\"}";
// No envelope element shows here: the handler is given the returnval and what it holds.
const char kViewTrace[] = "<returnval type=ContainerView>session[52a1]52b2</returnval>";

// The proxy fields stay empty, and Setup passes even an empty proxy on to libcurl, so a proxy set
// in the environment of the test run has no effect. Leaving out the settings argument of
// NewHttpsCaller would read that environment.
HttpsSettings TrustTestCa() {
  HttpsSettings s;
  s.caFile = fake::CertDir() + "/ca.pem";
  return s;
}

std::unique_ptr<Caller> MakeCaller(const std::string& url, const HttpsSettings& settings = TrustTestCa()) {
  // The caller keeps a reference to its clock, so the clock must outlive the caller that this
  // function returns; a static one does.
  static base::SystemClock clock;
  auto caller = NewHttpsCaller(url, clock, settings);
  EXPECT_TRUE(caller) << caller.error().text;
  return std::move(*caller);
}

// Counted from the moment In is called. Tests therefore write it among the arguments of Call, once
// the server and the caller are up, so that their start does not use up the time.
std::optional<base::Deadline> In(milliseconds ms) { return base::MonoClock::now() + ms; }

// Checks the request as the server received it: request line, headers, and the body put together
// again from its chunks.
TEST(HttpsCaller, PostsTheDocumentChunkedWithTheApisHeaders) {
  TestServer server("host", "[" + kViewReply + "]");
  auto caller = MakeCaller(server.Url());
  Recorder r;
  ASSERT_TRUE(caller->Call(kRequest, r, std::nullopt));
  EXPECT_EQ(r.trace, kViewTrace);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const fake::ReceivedRequest& q = requests[0];
  EXPECT_EQ(q.line, "POST /sdk HTTP/1.1");
  EXPECT_TRUE(q.chunked);
  EXPECT_EQ(q.body, kRequest);
  // The port is part of Host because it is not the default one of https.
  EXPECT_EQ(q.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(q.Header("Content-Type"), "text/xml; charset=\"utf-8\"");
  // Written out rather than built from kVimNamespace and kVimVersion, so that a change of either
  // constant shows up here.
  EXPECT_EQ(q.Header("SOAPAction"), "urn:vim25/7.0");
  EXPECT_EQ(q.Header("User-Agent"), UserAgent());
  EXPECT_EQ(q.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(q.Header("Transfer-Encoding"), "chunked");
  // A chunked body has no Content-Length. Expect and Accept would be added by libcurl itself if
  // Setup did not list them with empty values, and the cookie jar is still empty on the first
  // call.
  for (const char* absent : {"Content-Length", "Expect", "Accept", "Cookie", "Authorization"})
    EXPECT_EQ(q.Header(absent), std::nullopt) << absent;
}

TEST(HttpsCaller, UserAgentNamesProgramCompilerSystemAndMachine) {
  std::string ua = UserAgent();
  // regex_match has to cover the whole string, so anything before "vmkeeper/" or after the closing
  // parenthesis fails. The version may hold digits and dots only, and the machine fits names such
  // as x86_64.
  EXPECT_TRUE(std::regex_match(ua, std::regex(R"(vmkeeper/[0-9.]+ \(gcc-[0-9]+\.[0-9]+\.[0-9]+;linux;[a-z0-9_]+\))")))
      << ua;
  EXPECT_TRUE(ua.starts_with(std::string("vmkeeper/") + base::kVersion + " (")) << ua;
}

TEST(HttpsCaller, GzipReplyIsInflatedAndConnectionIsReused) {
  TestServer server("host", "[{\"gzip\": true, \"body_file\": \"" + Fixture("CreateContainerView.xml") + "\"}]");
  auto caller = MakeCaller(server.Url());
  // The single planned reply answers all three rounds. Each round has its own Recorder, as a
  // shared one would hold the trace two and three times over.
  for (int i = 0; i < 3; ++i) {
    Recorder r;
    ASSERT_TRUE(caller->Call(kRequest, r, std::nullopt));
    EXPECT_EQ(r.trace, kViewTrace);
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The server numbers its connections from 1, so a reconnect would show as 2.
  for (const auto& q : requests) EXPECT_EQ(q.connection, 1) << "one kept-alive connection";
}

TEST(HttpsCaller, CookiesOfEveryReplyAreKeptAndSentBack) {
  TestServer server("host",
                    "[{\"headers\": [[\"Set-Cookie\", \"vmware_soap_session=\\\"52b3\\\"; Path=/; HttpOnly; Secure\"]],"
                    "  \"body_file\": \"" + Fixture("Login.xml") + "\"},"
                    " {\"status\": 503, \"reason\": \"Service Unavailable\","
                    "  \"headers\": [[\"Set-Cookie\", \"second=2; Path=/\"]], \"body\": \"<html/>\"},"
                    " {\"status\": 500, \"headers\": [[\"Set-Cookie\", \"third=3; Path=/\"]],"
                    "  \"body_file\": \"" + Fixture("Fault-NotAuthenticated.xml") + "\"}," +
                    kViewReply + "]");
  auto caller = MakeCaller(server.Url());
  Recorder r;
  // The second call fails on its 503 and the third on a SOAP fault, yet both must leave their
  // cookie in the jar. For the 503 this works because OnHeaderLine stops the transfer only at the
  // blank line that ends the headers, when the Set-Cookie lines have been taken in.
  ASSERT_TRUE(caller->Call(kLogin, r, std::nullopt));
  EXPECT_FALSE(caller->Call(kRequest, r, std::nullopt));
  EXPECT_FALSE(caller->Call(kRequest, r, std::nullopt));
  ASSERT_TRUE(caller->Call(kRequest, r, std::nullopt));
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("Cookie"), std::nullopt);
  // The quotes belong to the cookie's value and go back as they came.
  EXPECT_EQ(requests[1].Header("Cookie"), "vmware_soap_session=\"52b3\"");
  // Cookies of the same path go in the order they were made (RFC 6265 5.4).
  EXPECT_EQ(requests[2].Header("Cookie"), "vmware_soap_session=\"52b3\"; second=2");
  EXPECT_EQ(requests[3].Header("Cookie"), "vmware_soap_session=\"52b3\"; second=2; third=3");
}

// A reply's Set-Cookie headers, `count` cookies "<prefix><n>=v".
std::string SetCookies(const std::string& prefix, int count) {
  // Gives the items without enclosing brackets, so that the caller can place them in a "headers"
  // list: for "c" and 2 they are ["Set-Cookie", "c0=v; Path=/"], ["Set-Cookie", "c1=v; Path=/"].
  std::string out;
  for (int i = 0; i < count; ++i)
    out += (i > 0 ? ", " : "") + std::string("[\"Set-Cookie\", \"") + prefix + std::to_string(i) + "=v; Path=/\"]";
  return out;
}

// A host that sets many new cookies on each reply: the jar holds at most 50;
// a reply that would pass that adds none, and still renews the cookies held.
TEST(HttpsCaller, CookieJarStaysWithinItsBound) {
  auto reply = [](const std::string& headers) {
    return "{\"headers\": [" + headers + "], \"body_file\": \"" + Fixture("CreateContainerView.xml") + "\"}";
  };
  // The jar after each reply: the session cookie makes 1; the 50 of "c" would make 51, so none is
  // added; the 49 of "d" make exactly 50 and are kept; the 50 of "e" would make 100, so none is
  // added; the last Set-Cookie renews the session cookie, whose name is already held, and the
  // count stays 50. The sixth request then shows what the jar holds.
  TestServer server("host", "[" + reply("[\"Set-Cookie\", \"vmware_soap_session=1; Path=/\"]") + ", " +
                                reply(SetCookies("c", 50)) + ", " + reply(SetCookies("d", 49)) + ", " +
                                reply(SetCookies("e", 50)) + ", " +
                                reply("[\"Set-Cookie\", \"vmware_soap_session=2; Path=/\"]") + ", " + kViewReply + "]");
  auto caller = MakeCaller(server.Url());
  Recorder r;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(caller->Call(kRequest, r, std::nullopt)) << i;
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  std::string cookies = requests[5].Header("Cookie").value_or("");
  // None of the values contains '=', so the count of that character is the count of cookies: the
  // session's and d0 to d48.
  EXPECT_EQ(std::count(cookies.begin(), cookies.end(), '='), 50) << cookies;
  EXPECT_NE(cookies.find("vmware_soap_session=2"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("d48=v"), std::string::npos) << cookies;
  EXPECT_EQ(cookies.find("c0=v"), std::string::npos) << cookies;
  EXPECT_EQ(cookies.find("e0=v"), std::string::npos) << cookies;
}

TEST(HttpsCaller, StatusOtherThan200Or500FailsWithoutReadingTheBody) {
  // The 302 row also shows that the Location is not followed: the status itself is the error. The
  // last two rows fix that blanks in the reason phrase are kept, since only the line end is cut
  // from the status line.
  struct Case {
    const char* reply;
    const char* text;
  } cases[] = {
      // The body never arrives whole: reading it would end at the deadline.
      {R"({"status": 503, "reason": "Service Unavailable", "body": "<html>busy</html>", "stall_after": 3})",
       "POST \"/sdk\": 503 Service Unavailable"},
      {R"({"status": 404, "reason": "Not Found"})", "POST \"/sdk\": 404 Not Found"},
      {R"({"status": 302, "reason": "Found", "headers": [["Location", "https://127.0.0.1:1/sdk"]]})",
       "POST \"/sdk\": 302 Found"},
      {R"({"status": 401, "reason": "Unauthorized", "body": "x"})", "POST \"/sdk\": 401 Unauthorized"},
      // The line "HTTP/1.1 503 \r\n": an empty reason keeps the blank before it.
      {R"({"status": 503, "reason": ""})", "POST \"/sdk\": 503 "},
      {R"({"status": 503, "reason": "Busy  "})", "POST \"/sdk\": 503 Busy  "},
  };
  for (const Case& c : cases) {
    TestServer server("host", std::string("[") + c.reply + "]");
    auto caller = MakeCaller(server.Url());
    Recorder r;
    auto result = caller->Call(kRequest, r, In(milliseconds(5000)));
    ASSERT_FALSE(result) << c.reply;
    EXPECT_EQ(result.error().text, c.text);
    // One request for each row: no status here makes the transport send it again.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST(HttpsCaller, BodiesOf200And500AreReadAsSoap) {
  // The status alone does not decide success. The fault row gives the fault's text and its type
  // name; the others fail in the parser and leave the fault name empty. A 200 without a body
  // brings no bytes to Feed, so its "EOF" comes from the parser's Finish.
  struct Case {
    std::string reply;
    const char* text;
    const char* fault;
  } cases[] = {
      {"{\"status\": 500, \"reason\": \"Internal Server Error\", \"body_file\": \"" +
           Fixture("Fault-InvalidLogin.xml") + "\"}",
       "ServerFaultCode: Cannot complete login due to an incorrect user name or password.", "InvalidLogin"},
      {R"({"status": 200})", "EOF", ""},
      {R"({"status": 500, "reason": "Internal Server Error", "body": "<html>oops</html>"})",
       "expected element type <Envelope> but have <html>", ""},
      {R"({"status": 200, "body": "not xml"})", "XML syntax error on line 1: Document is empty", ""},
  };
  for (const Case& c : cases) {
    TestServer server("host", "[" + c.reply + "]");
    auto caller = MakeCaller(server.Url());
    Recorder r;
    auto result = caller->Call(kRequest, r, std::nullopt);
    ASSERT_FALSE(result) << c.reply;
    EXPECT_EQ(result.error().text, c.text);
    EXPECT_EQ(result.error().fault, c.fault);
  }
}

// `count` headers "X-Pad-<n>: ppp...", each value `bytes` long, as JSON.
std::string PadHeaders(int count, size_t bytes) {
  // Like SetCookies, gives the items without brackets. With 200 headers of 2000 bytes the values
  // alone come to 400,000 bytes, well past the bound of 300 * 1024 = 307,200.
  std::string out;
  for (int i = 0; i < count; ++i)
    out += (i > 0 ? ", " : "") + std::string("[\"X-Pad-") + std::to_string(i) + "\", \"" + std::string(bytes, 'p') + "\"]";
  return out;
}

// Header lines are bounded, trailers of a chunked body included: libcurl
// itself stores trailers without limit. The deadline only keeps a transport
// without the bound from running for ever.
TEST(HttpsCaller, HeaderAndTrailerLinesPastTheBoundFailTheExchange) {
  // The first row reaches the bound in OnHeaderLine, after the header block has ended, and so
  // names the operation. The second is stopped by libcurl during the headers and gets the "Post"
  // prefix of a transport failure.
  struct Case {
    std::string reply;
    std::string text;
  } cases[] = {
      {R"({"status": 500, "body": "<a/>", "trailer_forever": "X-Pad: )" + std::string(100, 'p') + "\"}",
       "CreateContainerView: reply over the limit of 307200 bytes of header lines"},
      // Headers meet the same bound, as libcurl words it.
      {R"({"headers": [)" + PadHeaders(200, 2000) + "]}",
       "Post \"" + std::string("URL") + "\": Too large response headers: 307935 > 307200"},
  };
  for (const Case& c : cases) {
    TestServer server("host", "[" + c.reply + "]");
    auto caller = MakeCaller(server.Url());
    Recorder r;
    auto start = base::MonoClock::now();
    auto result = caller->Call(kRequest, r, In(milliseconds(5000)));
    ASSERT_FALSE(result) << c.reply;
    // The server's port is known only once it runs, so the table holds the word URL and the
    // address is put in here. The first row has no such word and stays as it is.
    EXPECT_EQ(result.error().text, std::regex_replace(c.text, std::regex("URL"), server.Url()));
    EXPECT_LT(base::MonoClock::now() - start, milliseconds(4000)) << "ended by the bound, not the deadline";
  }
}

// A loopback port on which nothing listens.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which lets the system choose a free one; getsockname
  // then reads which it was. The socket is bound but does not listen, and closing it gives the
  // port back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  return ntohs(a.sin_port);
}

TEST(HttpsCaller, RefusedConnection) {
  int port = ClosedPort();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/sdk";
  auto caller = MakeCaller(url);
  Recorder r;
  auto result = caller->Call(kRequest, r, std::nullopt);
  ASSERT_FALSE(result);
  // libcurl's message also tells how many milliseconds the attempt took, which differs from run to
  // run. An exact comparison works because Cause cuts the text at " after " and puts the system's
  // reason in its place.
  EXPECT_EQ(result.error().text, "Post \"" + url + "\": Failed to connect to 127.0.0.1 port " + std::to_string(port) +
                                     ": connection refused");
}

TEST(HttpsCaller, CertificateThatDoesNotVerifyFailsTheExchange) {
  // Each row fails one check: the certificate's name does not match the address, the certificate
  // is self-signed, or its issuer is unknown. For the last, empty settings leave libcurl with the
  // system's own bundle, without the test CA.
  struct Case {
    const char* cert;
    bool trustTestCa;
    const char* cause;
  } cases[] = {
      {"other", true, "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"self", true, "SSL certificate problem: self-signed certificate"},
      // Signed by the test CA, which the system does not trust.
      {"host", false, "SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    TestServer server(c.cert, "[" + kViewReply + "]");
    auto caller = MakeCaller(server.Url(), c.trustTestCa ? TrustTestCa() : HttpsSettings{});
    Recorder r;
    auto result = caller->Call(kRequest, r, std::nullopt);
    ASSERT_FALSE(result) << c.cert;
    EXPECT_EQ(result.error().text, "Post \"" + server.Url() + "\": " + c.cause);
    // Verification is part of the TLS handshake, so it fails before any of the HTTP request has
    // been sent.
    EXPECT_EQ(server.Requests().size(), 0u);
  }
}

// No header has arrived when the time is up, so the error has the "Post" prefix with the URL. Both
// ends are checked: not before the deadline, and long before the delayed reply would have come.
TEST(HttpsCaller, DeadlineWhileAwaitingTheReply) {
  TestServer server("host", "[{\"delay\": 10}]");
  auto caller = MakeCaller(server.Url());
  Recorder r;
  auto start = base::MonoClock::now();
  auto deadline = start + milliseconds(300);
  auto result = caller->Call(kRequest, r, deadline);
  auto end = base::MonoClock::now();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Post \"" + server.Url() + "\": context deadline exceeded");
  EXPECT_GE(end, deadline);
  EXPECT_LT(end - start, milliseconds(3000));
}

TEST(HttpsCaller, DeadlineWhileTheBodyIsRead) {
  // The headers and the first part of the body arrive, then the server stalls. With the headers
  // done, the deadline's text stands without the URL, unlike in the test above.
  TestServer server("host", "[{\"body_file\": \"" + Fixture("RetrieveServiceContent.xml") +
                                "\", \"stall_after\": 300}]");
  auto caller = MakeCaller(server.Url());
  Recorder r;
  auto deadline = base::MonoClock::now() + milliseconds(300);
  auto result = caller->Call(kRequest, r, deadline);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "context deadline exceeded");
  EXPECT_GE(base::MonoClock::now(), deadline);
}

// The system's clock, moved on by hand: the idle limit is a minute and a half.
class ShiftedClock final : public base::Clock {
 public:
  // Added to the real time by Now. Tests only raise it, so the clock does not run backwards.
  std::chrono::seconds shift{0};
  base::TimePoint Now() override { return base::MonoClock::now() + shift; }
  // The target is on the shifted clock, so the shift is taken off again to get the real time. With
  // a shift of 60 s, a target 65 s ahead of the unshifted time is a real wait of 5 s.
  void SleepUntil(base::TimePoint t) override { std::this_thread::sleep_until(t - shift); }
  int64_t WallNs() override { return real.WallNs(); }
  base::SystemClock real;
};

// The time the handler takes over a reply counts against the deadline:
// here a minute goes by at each element. The listing is parsed while it
// arrives, the short reply once it is in.
TEST(HttpsCaller, DeadlineThatPassesWhileTheReplyIsParsed) {
  struct Slow : Recorder {
    ShiftedClock* clock = nullptr;
    void Start(std::string_view name, std::string_view type, std::string_view xsiType) override {
      // One element is enough to pass the deadline of 30 seconds set below. Hardly any real time
      // goes by, so libcurl's own timer stays quiet and only the transport's reading of this clock
      // can end the call.
      clock->shift += std::chrono::minutes(1);
      Recorder::Start(name, type, xsiType);
    }
  };
  // The two replies reach two different checks of the deadline: the short one is parsed in Finish,
  // after which Post reads the clock; the listing is parsed in OnWrite, which reads the clock
  // after each piece.
  const std::pair<std::string, std::string> cases[] = {
      {kRequest, kViewReply},
      {Document("RetrieveProperties", "PropertyCollector", "ha-property-collector", ""),
       "{\"body_file\": \"" + Fixture("RetrieveProperties-realistic.xml") + "\"}"},
  };
  for (const auto& [request, reply] : cases) {
    TestServer server("host", "[" + reply + "]");
    ShiftedClock clock;
    auto made = NewHttpsCaller(server.Url(), clock, TrustTestCa());
    ASSERT_TRUE(made) << made.error().text;
    Slow slow;
    slow.clock = &clock;
    auto result = (*made)->Call(request, slow, clock.Now() + std::chrono::seconds(30));
    ASSERT_FALSE(result) << reply;
    EXPECT_EQ(result.error().text, "context deadline exceeded");
    // The listing's 3,000 elements are not all read: the first piece ends it.
    if (reply != kViewReply) {
      // Each element moves the clock by a minute, so reading all 3,000 would shift it by 3,000
      // minutes. A shift below 1,000 shows that the parsing stopped early.
      EXPECT_LT(clock.shift, std::chrono::minutes(1000));
    }
  }
}

// On a clock that stands still while libcurl waits, libcurl's own timer ends
// the exchange "before" the deadline as that clock reads it; the error waits
// on the caller's clock until the deadline, in either phase of the exchange.
TEST(HttpsCaller, DeadlineErrorComesNoEarlierThanTheDeadlineOnTheCallersClock) {
  struct Case {
    const char* phase;
    std::string plan;
    std::string text;  // after the URL prefix, which only a failure before the reply's headers has
  };
  const Case cases[] = {
      {"awaiting the reply", "[{\"delay\": 10}]", "Post \"<url>\": context deadline exceeded"},
      {"reading the body",
       "[{\"body_file\": \"" + Fixture("RetrieveServiceContent.xml") + "\", \"stall_after\": 300}]",
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    TestServer server("host", c.plan);
    base::fake::FakeClock clock;
    auto made = NewHttpsCaller(server.Url(), clock, TrustTestCa());
    ASSERT_TRUE(made) << made.error().text;
    Recorder r;
    // The fake clock gives the transport 300 ms, which libcurl then waits in real time. When it
    // gives up, the fake clock still reads the starting time.
    const base::Deadline deadline = clock.Now() + milliseconds(300);
    auto result = (*made)->Call(kRequest, r, deadline);
    ASSERT_FALSE(result) << c.phase;
    std::string want = c.text;
    // The 5 is the length of "<url>". The second row has no such mark and is compared as it
    // stands.
    if (auto at = want.find("<url>"); at != std::string::npos) want.replace(at, 5, server.Url());
    EXPECT_EQ(result.error().text, want) << c.phase;
    // Exactly one sleep, up to the deadline itself: Post calls SleepUntil once after libcurl's
    // timeout and before it returns the error.
    EXPECT_EQ(clock.sleeps, std::vector<base::TimePoint>{deadline}) << c.phase;
    EXPECT_GE(clock.Now(), deadline) << c.phase;
  }
}

TEST(HttpsCaller, DeadlineAlreadyPassedSendsNothing) {
  TestServer server("host", "[{\"body_file\": \"" + Fixture("Login.xml") + "\"}]");
  auto caller = MakeCaller(server.Url());
  Recorder r;
  // Post compares the clock with the deadline before it touches libcurl, so no connection is
  // opened. The error still has the form of a transport failure.
  auto result = caller->Call(kRequest, r, base::MonoClock::now() - milliseconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Post \"" + server.Url() + "\": context deadline exceeded");
  // The next request is the first the server sees.
  ASSERT_TRUE(caller->Call(kLogin, r, std::nullopt));
  auto requests = server.Requests();
  // A request sent by the first call would be counted here too, and would come before the Login.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("<Login "), std::string::npos);
}

TEST(HttpsCaller, StaysUsableAfterEveryKindOfFailure) {
  // One planned reply for each of the five calls, in order: a refused status, a reply later than
  // the deadline, an envelope that is not closed, an empty reply whose connection is closed, and a
  // good one.
  TestServer server("host", "[{\"status\": 503, \"reason\": \"Service Unavailable\", \"body\": \"<html/>\"},"
                            " {\"delay\": 2}, {\"body\": \"<soapenv:Envelope xmlns:soapenv='http://schemas.xmlsoap.org/soap/envelope/'>\"}, {\"status\": 200, \"close\": true}," +
                                kViewReply + "]");
  auto caller = MakeCaller(server.Url());
  Recorder r;
  EXPECT_EQ(caller->Call(kRequest, r, std::nullopt).error().text, "POST \"/sdk\": 503 Service Unavailable");
  EXPECT_EQ(caller->Call(kRequest, r, In(milliseconds(200))).error().text,
            "Post \"" + server.Url() + "\": context deadline exceeded");
  EXPECT_EQ(caller->Call(kRequest, r, std::nullopt).error().text, "XML syntax error on line 1: unexpected EOF");
  EXPECT_EQ(caller->Call(kRequest, r, std::nullopt).error().text, "EOF");
  ASSERT_TRUE(caller->Call(kRequest, r, std::nullopt));
  // The Recorder is the same for all five calls, so this also shows that the failed replies passed
  // no event to the handler.
  EXPECT_EQ(r.trace, kViewTrace);
  EXPECT_EQ(server.Requests().size(), 5u);
}

// The host closed a kept-alive connection without a reply after it had read
// the second request, or its head: it may have acted on it, so the request
// is not sent again. When the host read only the head, the body had been
// handed to libcurl but not written (the socket seemed full), so libcurl
// would have sent the request again without rewinding it, and without a body.
TEST(HttpsCaller, RequestTheHostMayHaveReadOnAReusedConnectionIsNotSentAgain) {
  struct Case {
    const char* what;
    const char* plan;                      // the reply to the second request
    int stallAfter;                        // sends let through before the socket seems full; -1: none
    std::optional<milliseconds> deadline;  // of the second request
  };
  // The rows meet the two guards against a second sending. In the first the body was written, so
  // libcurl wants to rewind it and OnSeek refuses. In the second the body was handed over but not
  // written, there is no rewind, and OnBeforeRequest stops the new request.
  const Case cases[] = {
      {"read whole, then closed", R"({"drop": true})", -1, std::nullopt},
      {"head read, then reset, body unwritten", R"({"drop_unread": true})", 1, milliseconds(5000)},
  };
  for (const Case& c : cases) {
    // The third reply would answer a request sent again, so a resend would turn the lost call into
    // a success and not go unnoticed.
    TestServer server("host", "[" + kViewReply + ", " + c.plan + ", " + kViewReply + "]");
    auto caller = MakeCaller(server.Url());
    Recorder r;
    ASSERT_TRUE(caller->Call(kRequest, r, std::nullopt)) << c.what;
    // Switched on only after the first call, so that the connection is already open and the sends
    // counted are those of the second request. One send lets the head through and holds back the
    // body.
    if (c.stallAfter >= 0) fake::StallSendsAfter(c.stallAfter);
    auto lost = caller->Call(kRequest, r, c.deadline ? In(*c.deadline) : std::nullopt);
    // Comes before the assertions, because a failing ASSERT leaves the test at once and the
    // stalling would go on into later tests.
    fake::StopStalling();
    ASSERT_FALSE(lost) << c.what;
    EXPECT_EQ(lost.error().text,
              "Post \"" + server.Url() + "\": connection ended after the request was sent, before any reply")
        << c.what;
    // The first request and the lost one, the latter counted once.
    EXPECT_EQ(server.Requests().size(), 2u) << c.what;
    // The next request goes out once, whole, on a new connection.
    ASSERT_TRUE(caller->Call(kRequest, r, std::nullopt)) << c.what;
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u) << c.what;
    EXPECT_EQ(requests[1].connection, 1) << c.what;
    // The lost connection cannot be used again, so the number is higher than 1.
    EXPECT_GT(requests[2].connection, 1) << c.what;
    EXPECT_EQ(requests[2].body, kRequest) << c.what;
  }
}

TEST(HttpsCaller, ConnectionIdleForNinetySecondsIsClosedAndTheCookiesStay) {
  TestServer server("host", "[{\"headers\": [[\"Set-Cookie\", \"vmware_soap_session=52b3; Path=/\"]],"
                            "  \"body_file\": \"" + Fixture("Login.xml") + "\"}, " + kViewReply + "]");
  ShiftedClock clock;
  auto made = NewHttpsCaller(server.Url(), clock, TrustTestCa());
  ASSERT_TRUE(made) << made.error().text;
  Caller& caller = **made;
  Recorder r;
  caller.CloseIdleConnections();  // nothing to close yet
  ASSERT_TRUE(caller.Call(kLogin, r, std::nullopt));
  // One second short of the limit, so the connection is kept. The second call then starts the idle
  // time anew.
  clock.shift = std::chrono::seconds(89);
  caller.CloseIdleConnections();
  ASSERT_TRUE(caller.Call(kRequest, r, std::nullopt));
  // Added to the 89 s already there, as the idle time counts from the end of the second call. The
  // difference is at least 90 s, and CloseIdleConnections keeps a connection only below that.
  clock.shift += std::chrono::seconds(90);
  caller.CloseIdleConnections();
  ASSERT_TRUE(caller.Call(kRequest, r, std::nullopt));

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, 1) << "idle for less than the limit: kept";
  EXPECT_EQ(requests[2].connection, 2) << "idle for the limit: closed";
  // The cookie was set on the first connection, through a curl handle that has since been
  // replaced. It is still sent because the jar lives in the share handle, which the new handle is
  // given too.
  EXPECT_EQ(requests[2].Header("Cookie"), "vmware_soap_session=52b3");
}

TEST(HttpsCaller, ProxyFromTheSettingsTunnelsToTheHostByName) {
  TestServer server("host", "[" + kViewReply + "]");
  HttpsSettings settings = TrustTestCa();
  settings.proxy = "http://127.0.0.1:" + std::to_string(server.proxyPort());
  // The name is never resolved here: the proxy is asked for it.
  std::string url = "https://esxi.localdomain:" + std::to_string(server.port()) + "/sdk";
  auto caller = MakeCaller(url, settings);
  Recorder r;
  auto result = caller->Call(kRequest, r, In(milliseconds(10000)));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(r.trace, kViewTrace);
  // The CONNECT carries the name and not an address, which shows that the name was left for the
  // proxy to resolve.
  EXPECT_EQ(server.Connects(), std::vector<std::string>{"esxi.localdomain:" + std::to_string(server.port())});
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Inside the tunnel the request names the host it is meant for, not the proxy.
  EXPECT_EQ(requests[0].Header("Host"), "esxi.localdomain:" + std::to_string(server.port()));
}

TEST(HttpsCaller, NoProxyListBypassesTheProxy) {
  TestServer server("host", "[" + kViewReply + "]");
  HttpsSettings settings = TrustTestCa();
  // The proxy is a working one, so a successful call alone would not show that it was passed by;
  // the empty list of CONNECTs does.
  settings.proxy = "http://127.0.0.1:" + std::to_string(server.proxyPort());
  settings.noProxy = "localhost,127.0.0.1";
  auto caller = MakeCaller(server.Url(), settings);
  Recorder r;
  ASSERT_TRUE(caller->Call(kRequest, r, In(milliseconds(10000))));
  EXPECT_TRUE(server.Connects().empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpsCaller, SettingsFromEnvironment) {
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::optional<std::string>> saved;
  // The values are copied, since a pointer from getenv may not survive the setenv and unsetenv
  // calls below. An unset variable is kept apart from an empty one, so that each can be put back
  // as it was.
  for (const char* n : names) saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);

  // Cleared first, so that the variables of the environment the tests run in cannot change the
  // results.
  for (const char* n : names) unsetenv(n);
  HttpsSettings none = SettingsFromEnvironment();
  EXPECT_EQ(none.proxy, "");
  EXPECT_EQ(none.noProxy, "");
  EXPECT_EQ(none.caFile, "");
  EXPECT_EQ(none.caDir, "");

  setenv("https_proxy", "http://lower:1", 1);
  setenv("no_proxy", "lower.example", 1);
  EXPECT_EQ(SettingsFromEnvironment().proxy, "http://lower:1");
  EXPECT_EQ(SettingsFromEnvironment().noProxy, "lower.example");
  // The lower-case variables are still set, so the values read below show that the upper-case ones
  // win.
  setenv("HTTPS_PROXY", "http://upper:2", 1);
  setenv("NO_PROXY", "upper.example", 1);
  setenv("SSL_CERT_FILE", "/ca.pem", 1);
  setenv("SSL_CERT_DIR", "/certs", 1);
  HttpsSettings all = SettingsFromEnvironment();
  EXPECT_EQ(all.proxy, "http://upper:2");
  EXPECT_EQ(all.noProxy, "upper.example");
  EXPECT_EQ(all.caFile, "/ca.pem");
  EXPECT_EQ(all.caDir, "/certs");
  setenv("HTTPS_PROXY", "", 1);  // empty counts as unset
  EXPECT_EQ(SettingsFromEnvironment().proxy, "http://lower:1");

  // The checks above are EXPECTs, which go on after a failure, so the environment is restored even
  // when one of them fails.
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

}  // namespace
}  // namespace soap
