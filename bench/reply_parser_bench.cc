// Decoding speed of the listing reply: the reply parser (envelope checks and
// the event stream to a handler that does nothing) beside libxml2's own SAX2
// push parser with empty callbacks on the same bytes, fed in the pieces
// libcurl hands over.
//
// The vSphere client's full listing decode (events into MoVirtualMachine
// records) and its peak memory belong in their own benchmark beside this one,
// built on bench::BuildListing (listing.h).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstring>

#include "listing.h"
#include "soap/element_bounds.h"
#include "soap/reply_parser.h"

namespace {

const std::string& Listing() {
  static const std::string listing = bench::BuildListing();
  return listing;
}

class NullHandler : public soap::ReplyHandler {
 public:
  void Start(std::string_view, std::string_view, std::string_view) override {}
  void Text(std::string_view) override {}
  void End(std::string_view) override {}
};

void BM_ReplyParser(benchmark::State& state) {
  const std::string& reply = Listing();
  if (reply.empty()) return state.SkipWithError("fixture RetrieveProperties-realistic.xml is missing");
  for (auto _ : state) {
    NullHandler handler;
    soap::ReplyParser parser(handler);
    for (size_t at = 0; at < reply.size(); at += bench::kFeedPiece) {
      if (!parser.Feed(std::string_view(reply).substr(at, bench::kFeedPiece)))
        return state.SkipWithError("the listing does not parse");
    }
    if (!parser.Finish()) return state.SkipWithError("the listing does not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["machines"] = bench::kListingMachines;
  state.counters["MB"] = static_cast<double>(reply.size()) / 1e6;
}

void OnStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
             const xmlChar**) {}
void OnEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void OnText(void*, const xmlChar*, int) {}
void OnError(void*, xmlErrorPtr) {}

// The floor: what libxml2 costs alone, with the same options, handed the
// bytes in the blocks that the reply parser hands it (libxml2's push parser
// is faster on these than on the larger pieces libcurl delivers).
void BM_BareSax2Push(benchmark::State& state) {
  const std::string& reply = Listing();
  if (reply.empty()) return state.SkipWithError("fixture RetrieveProperties-realistic.xml is missing");
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStart;
  sax.endElementNs = OnEnd;
  sax.characters = OnText;
  sax.serror = OnError;
  for (auto _ : state) {
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOWARNING);
    int rc = 0;
    constexpr size_t kBlock = soap::ReplyParser::kBlockBytes;
    for (size_t at = 0; at < reply.size() && rc == 0; at += kBlock) {
      size_t n = std::min(kBlock, reply.size() - at);
      rc = xmlParseChunk(ctxt, reply.data() + at, static_cast<int>(n), 0);
    }
    if (rc == 0) rc = xmlParseChunk(ctxt, nullptr, 0, 1);
    xmlFreeParserCtxt(ctxt);
    if (rc != 0) return state.SkipWithError("the listing does not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// The reply parser's own scan of what each element carries, alone, in the
// same blocks: its share of the reply parser's time.
void BM_ElementBounds(benchmark::State& state) {
  const std::string& reply = Listing();
  if (reply.empty()) return state.SkipWithError("fixture RetrieveProperties-realistic.xml is missing");
  for (auto _ : state) {
    soap::ElementBounds bounds;
    constexpr size_t kBlock = soap::ReplyParser::kBlockBytes;
    for (size_t at = 0; at < reply.size(); at += kBlock)
      if (bounds.Scan(std::string_view(reply).substr(at, kBlock))) return state.SkipWithError("a bound is passed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

BENCHMARK(BM_ReplyParser)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElementBounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSax2Push)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
