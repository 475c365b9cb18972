// The metrics file of a cycle: its text and its atomic write for many
// machines, against the cycle it follows (15 s with parallel_ping).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/metrics.h"

namespace {

app::daemonFigures Figures(int machines) {
  app::daemonFigures f{.started = 1766300000.25, .cycles = 1440, .lastCycle = 1766386400.5, .cycleDuration = 15.02};
  for (int i = 0; i < machines; ++i)
    f.machines.push_back({.name = "machine-" + std::to_string(i), .addr = "10.1." + std::to_string(i / 250) + "." +
                                                                          std::to_string(i % 250 + 1),
                          .up = i % 30 != 0, .lives = 3, .resetsMade = static_cast<uint64_t>(i % 7),
                          .lastReset = i % 7 ? std::optional<double>(1766380000.0 + i) : std::nullopt});
  return f;
}

void BM_MetricsText(benchmark::State& state) {
  app::daemonFigures f = Figures(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = app::metricsText(f);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsText)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Text and write together, as after each cycle, into a directory on the
// temporary file system of the machine.
void BM_MetricsWrite(benchmark::State& state) {
  app::daemonFigures f = Figures(static_cast<int>(state.range(0)));
  std::string dir = (std::filesystem::temp_directory_path() / "vk-metrics-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string path = dir + "/vmkeeper.prom";
  for (auto _ : state) {
    auto done = app::writeFileAtomically(path, app::metricsText(f));
    if (!done) state.SkipWithError(done.error().text.c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MetricsWrite)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
