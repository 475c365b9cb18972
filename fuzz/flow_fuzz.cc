// The whole road of the vSphere client, Connect to AwaitTask, over a
// scripted transport whose replies come from the input: RetrieveServiceContent
// and Login, the listing, ResetVM_Task and the task wait.
//
// Input: the host's replies in order, separated by NUL bytes. The first byte
// of each says how it comes: bits 0-2 the time the host takes, in tens of
// seconds; bit 3 the host never answers; bit 6 a transport failure whose
// text is the rest. The rest is the reply body. ("0" answers at once.)
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "vmomi/connector.h"
#include "vmomi/testing/fake_caller.h"
#include "vmomi/listing.h"
#include "vmomi/vm.h"

namespace {

using namespace std::chrono_literals;
namespace fake = vmomi::fake;

constexpr auto kTaskWait = 60s;

fake::Reply ReplyOf(std::string_view segment) {
  fake::Reply r;
  if (segment.empty()) return r;
  auto how = static_cast<uint8_t>(segment[0]);
  std::string rest(segment.substr(1));
  r.takes = (how & 7) * 10s;
  r.silent = (how & 8) != 0;
  if (how & 0x40) {
    r.failure = base::Error{rest, {}};
  } else {
    r.body = std::move(rest);
  }
  return r;
}

// Every request the client sends is a well-formed XML document, whatever the
// host put into the values that come back in it.
void CheckWellFormed(const std::string& request) {
  xmlDocPtr doc = xmlReadMemory(request.data(), static_cast<int>(request.size()), "request.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) std::fprintf(stderr, "malformed request:\n%s\n", request.c_str());
  FUZZ_CHECK(doc != nullptr);
  xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fake::ScriptedHost host;
  while (!input.empty()) {
    size_t end = std::min(input.find('\0'), input.size());
    host.script.push_back(ReplyOf(input.substr(0, end)));
    input.remove_prefix(std::min(end + 1, input.size()));
  }

  auto client = vmomi::Connect(std::make_unique<fake::FakeCaller>(host), "user", "pass<&>", "en_US", host.clock);
  if (!client) {
    for (const fake::Sent& s : host.sent) CheckWellFormed(s.request);
    // Nothing but the two requests of the login, the second only after the first.
    auto ops = host.Operations();
    FUZZ_CHECK(!ops.empty() && ops.size() <= 2 && ops[0] == "RetrieveServiceContent");
    if (ops.size() == 2) FUZZ_CHECK(ops[1] == "Login");
    return 0;
  }

  auto vms = vmomi::ListVms(**client);
  vmomi::MoVirtualMachine fallback;
  fallback.self = {"VirtualMachine", "vm-1"};
  vmomi::VirtualMachine vm = vms && !vms->empty() ? vms->front() : vmomi::makeVirtualMachine(client->get(), fallback);
  (void)vm.Name();
  auto task = vm.Reset();
  if (task) {
    const size_t before = host.sent.size();
    const base::Deadline deadline = host.clock.Now() + kTaskWait;
    (void)task->AwaitTask(deadline);
    auto ops = host.Operations();
    bool following = false;  // the collector exists on the host
    bool destroyed = false;
    for (size_t i = before; i < ops.size(); ++i) {
      const fake::Sent& s = host.sent[i];
      if (ops[i] == "CreateFilter" || ops[i] == "WaitForUpdatesEx") {
        following = true;
        destroyed = false;
      }
      if (ops[i] == "DestroyPropertyCollector") destroyed = true;
      // The requests that follow the Task are bounded by the wait's deadline
      // and go out before it.
      if (ops[i] == "CreatePropertyCollector" || ops[i] == "CreateFilter" || ops[i] == "WaitForUpdatesEx") {
        FUZZ_CHECK(s.deadline == deadline);
        FUZZ_CHECK(s.at < deadline);
      }
    }
    // Every way out after the filter passes through the destruction.
    if (following) FUZZ_CHECK(destroyed);
  }
  for (const fake::Sent& s : host.sent) CheckWellFormed(s.request);
  // FUZZ_TRACE=1 shows the road an input took.
  if (std::getenv("FUZZ_TRACE") != nullptr) {
    for (const std::string& op : host.Operations()) std::fprintf(stderr, "sent %s\n", op.c_str());
    std::fprintf(stderr, "listed %zu, reset %s\n", vms ? vms->size() : 0,
                 task ? "started" : task.error().text.c_str());
  }
  return 0;
}
