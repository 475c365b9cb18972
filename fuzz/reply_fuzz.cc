// A reply body read by one of the reply readers, fed to the parser whole and
// in chunks drawn from the input. The network decides the chunking, so the
// outcome (the error, or what the reader decoded) must not depend on it.
//
// Input: one byte that picks the reader, four bytes that seed the chunk
// sizes, then the reply body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "base/output.h"
#include "check.h"
#include "soap/reply_parser.h"
#include "vmomi/properties.h"
#include "vmomi/reply_readers.h"
#include "vmomi/updates.h"

namespace {

std::string Ref(const vmomi::ManagedObjectReference& r) { return r.type + ":" + r.value; }

// A reader and the text of what it decoded.
struct Reader {
  std::unique_ptr<soap::ReplyHandler> handler;
  std::function<std::string()> decoded;
};

Reader MakeReader(uint8_t pick) {
  switch (pick % 6) {
    case 0: {
      auto r = std::make_unique<vmomi::MoRefReader>();
      auto* p = r.get();
      return {std::move(r), [p] { return (p->found ? "found " : "none ") + Ref(p->ref); }};
    }
    case 1: {
      auto r = std::make_unique<vmomi::ServiceContentReader>();
      auto* p = r.get();
      return {std::move(r), [p] {
                const auto& c = p->content;
                return Ref(c.rootFolder) + " " + Ref(c.propertyCollector) + " " + Ref(c.viewManager) +
                       " " + Ref(c.sessionManager);
              }};
    }
    case 2: {
      auto r = std::make_unique<vmomi::UserSessionReader>();
      auto* p = r.get();
      return {std::move(r), [p] { return p->session.key + "|" + p->session.userName; }};
    }
    case 3:
      return {std::make_unique<vmomi::IgnoreReader>(), [] { return std::string(); }};
    case 4: {
      auto r = std::make_unique<vmomi::UpdateSetReader>();
      auto* p = r.get();
      return {std::move(r), [p] {
                if (!p->updateSet) return std::string("no update set");
                std::string s = "version " + p->updateSet->version;
                for (const auto& f : p->updateSet->filterSet) {
                  s += "\nfilter missing=" + f.missingFault.value_or("-");
                  for (const auto& info : f.changeSets) {
                    if (!info) {
                      s += " none";
                      continue;
                    }
                    s += " " + info->state + (info->hasError ? " error=" + info->errorMessage : "");
                  }
                }
                return s;
              }};
    }
    default: {
      auto r = std::make_unique<vmomi::ListingReader>();
      auto* p = r.get();
      return {std::move(r), [p] {
                auto records = p->Records();
                if (!records) return "missing " + records.error().text;
                std::string s;
                for (const auto& m : *records)
                  s += Ref(m.self) + " " + m.name + "|" + m.summaryConfigName + " " + m.overallStatus +
                       base::Sprintf(" %zu %zu %zu\n", m.datastore.size(), m.recentTask.size(),
                                     m.effectiveRole.size());
                return s;
              }};
    }
  }
}

// Feeds `body` in pieces of the sizes `next` gives, as the HTTPS transport
// does, and returns the outcome: the error, or what the reader decoded.
std::string Outcome(uint8_t pick, std::string_view body, const std::function<size_t()>& next) {
  Reader reader = MakeReader(pick);
  soap::ReplyParser parser(*reader.handler);
  base::Status st;
  while (st && !body.empty()) {
    size_t n = std::min(body.size(), next());
    st = parser.Feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  if (st) st = parser.Finish();
  if (!st) return "error [" + st.error().text + "] fault [" + st.error().fault + "]";
  return "ok " + reader.decoded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint8_t pick = data[0];
  uint32_t seed = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
  std::string_view body(reinterpret_cast<const char*>(data + 5), size - 5);

  std::string whole = Outcome(pick, body, [] { return SIZE_MAX; });
  std::mt19937 random(seed);
  std::string chunked = Outcome(pick, body, [&random] {
    // Mostly small pieces, now and then a large one.
    return random() % 8 == 0 ? 1 + random() % 4096 : 1 + random() % 16;
  });
  if (whole != chunked) {
    std::fprintf(stderr, "whole:   %s\nchunked: %s\n", whole.c_str(), chunked.c_str());
    FUZZ_CHECK(whole == chunked);
  }
  if (body.size() <= 4096) {
    std::string bytewise = Outcome(pick, body, [] { return size_t{1}; });
    if (whole != bytewise) {
      std::fprintf(stderr, "whole:    %s\nbytewise: %s\n", whole.c_str(), bytewise.c_str());
      FUZZ_CHECK(whole == bytewise);
    }
  }
  return 0;
}
