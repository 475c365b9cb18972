// The listing's full decode: ListVms over a transport that feeds a
// RetrieveProperties reply of 1,000 realistic machines (bench::BuildListing)
// to the reply parser in the pieces libcurl hands over, so the reply's events
// become MoVirtualMachine records as they arrive. Reports the throughput and,
// as counters, the heap that the decode needs at its peak and keeps
// afterwards, against the reply's size, and the process's maximum RSS.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/clock.h"
#include "listing.h"
#include "soap/reply_parser.h"
#include "vmomi/connector.h"
#include "vmomi/listing.h"

namespace {

const std::string& Listing() {
  static const std::string listing = bench::BuildListing();
  return listing;
}

// Bytes in use on the heap, small blocks and mmap'ed ones, libxml2's included.
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

long MaxRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Answers each operation with its fixture, and RetrieveProperties with the
// listing, fed in pieces; samples the heap after each piece when asked to.
class ListingCaller final : public soap::Caller {
 public:
  base::Status Call(std::string_view request, soap::ReplyHandler& handler, std::optional<base::Deadline>) override {
    std::string_view reply = request.find("<RetrieveProperties ") != std::string_view::npos ? std::string_view(Listing())
                             : request.find("<Login ") != std::string_view::npos            ? login_
                             : request.find("<CreateContainerView ") != std::string_view::npos ? view_
                                                                                                : content_;
    soap::ReplyParser parser(handler);
    for (size_t at = 0; at < reply.size(); at += bench::kFeedPiece) {
      if (auto st = parser.Feed(reply.substr(at, bench::kFeedPiece)); !st) return st;
      if (sample) peak = std::max(peak, HeapInUse());
    }
    return parser.Finish();
  }

  bool sample = false;
  size_t peak = 0;

 private:
  std::string content_ = bench::ReadFixture("responses/RetrieveServiceContent.xml");
  std::string login_ = bench::ReadFixture("responses/Login.xml");
  std::string view_ = bench::ReadFixture("responses/CreateContainerView.xml");
};

std::unique_ptr<vmomi::VimClient> NewClient(ListingCaller** caller) {
  auto owned = std::make_unique<ListingCaller>();
  *caller = owned.get();
  static base::SystemClock clock;  // the listing sends no request with a deadline
  auto client = vmomi::Connect(std::move(owned), "root", "", "en_US", clock);
  return client ? std::move(*client) : nullptr;
}

void BM_ListVms(benchmark::State& state) {
  const std::string& reply = Listing();
  if (reply.empty()) return state.SkipWithError("fixture RetrieveProperties-realistic.xml is missing");

  // Memory, once: a listing with the heap sampled after every piece.
  ListingCaller* caller = nullptr;
  auto client = NewClient(&caller);
  if (!client) return state.SkipWithError("connect failed");
  long rssBefore = MaxRssKiB();
  size_t before = HeapInUse();
  caller->sample = true;
  caller->peak = before;
  auto vms = vmomi::ListVms(*client);
  caller->sample = false;
  size_t after = HeapInUse();
  long rssAfter = MaxRssKiB();
  double peak = double(std::max(caller->peak, before)) - double(before);
  if (!vms) return state.SkipWithError(vms.error().text.c_str());
  if (vms->size() != static_cast<size_t>(bench::kListingMachines) ||
      vms->back().Name() != "vm-" + std::to_string(bench::kListingMachines))
    return state.SkipWithError("the listing decoded wrong");
  vms->clear();
  client.reset();

  for (auto _ : state) {
    state.PauseTiming();
    client = NewClient(&caller);
    state.ResumeTiming();
    auto listed = vmomi::ListVms(*client);
    benchmark::DoNotOptimize(listed);
    state.PauseTiming();
    listed->clear();
    client.reset();
    state.ResumeTiming();
  }
  double size = static_cast<double>(reply.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * bench::kListingMachines);
  state.counters["reply_MB"] = size / 1e6;
  state.counters["peak_heap_MB"] = peak / 1e6;
  state.counters["peak_per_reply"] = peak / size;
  state.counters["kept_heap_MB"] = (double(after) - double(before)) / 1e6;
  state.counters["kept_per_reply"] = (double(after) - double(before)) / size;
  state.counters["kept_B_per_vm"] = (double(after) - double(before)) / bench::kListingMachines;
  state.counters["maxrss_MB_before"] = rssBefore / 1024.0;
  state.counters["maxrss_MB_after"] = rssAfter / 1024.0;
}

BENCHMARK(BM_ListVms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
