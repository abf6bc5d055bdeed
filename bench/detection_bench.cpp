// One detection pass on this desktop (run it inside scripts/desktop-env.sh, with a few windows
// and recording streams open, or on a real desktop) beside a bare /proc listing in the same
// run. The pages run the pass on the window's thread every 5 seconds, so it must stay in the
// low milliseconds; the ratio says how much the window list, the sound server and the table
// lookups add to reading the process table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "detection/pass.h"
#include "detection/window.h"
#include "platform/mic_usage.h"
#include "platform/processes.h"
#include "platform/screen.h"

namespace {

using namespace kivo;

// Only what a /proc walk costs: the directory and each process's exe link.
void BM_BareProcListing(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      auto exe = std::filesystem::read_symlink(it->path() / "exe", link_ec);
      n += exe.empty() ? 0 : 1;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareProcListing)->Unit(benchmark::kMillisecond);

void BM_ProcessTable(benchmark::State& state) {
  auto table = platform::make_system_process_table();
  for (auto _ : state) benchmark::DoNotOptimize(table->list_processes());
}
BENCHMARK(BM_ProcessTable)->Unit(benchmark::kMillisecond);

void BM_VisibleWindows(benchmark::State& state) {
  auto screen = platform::make_system_screen();
  for (auto _ : state) benchmark::DoNotOptimize(detection::list_visible_windows(*screen));
}
BENCHMARK(BM_VisibleWindows)->Unit(benchmark::kMillisecond);

void BM_CaptureStreams(benchmark::State& state) {
  auto mic = platform::make_system_mic_usage();
  for (auto _ : state) benchmark::DoNotOptimize(mic->list_capture_streams());
}
BENCHMARK(BM_CaptureStreams)->Unit(benchmark::kMillisecond);

void BM_ScanForMeetings(benchmark::State& state) {
  detection::DetectionSources sources{platform::make_system_process_table(), platform::make_system_screen(),
                                      platform::make_system_mic_usage()};
  std::size_t found = 0;
  for (auto _ : state) found = detection::scan_for_meetings(sources).size();
  state.counters["meetings"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanForMeetings)->Unit(benchmark::kMillisecond);

// Collects the mean real time of each run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto bare = times_.find("BM_BareProcListing");
    auto scan = times_.find("BM_ScanForMeetings");
    if (bare != times_.end() && scan != times_.end() && bare->second > 0) {
      std::printf("scan_for_meetings: %.2f ms, %.1f times a bare /proc listing (%.2f ms)\n", scan->second,
                  scan->second / bare->second, bare->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
