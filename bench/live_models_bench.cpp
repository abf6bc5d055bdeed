// What checking the live speech model's encoder costs: the first check hashes the whole 650 MB
// file, later ones only compare the stamp beside it. The first is reported as a ratio to
// `sha256sum` hashing the same file in the same run (goal: 1.2 or less); the stamped one in
// milliseconds (goal: under 1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live/setup.h"
#include "platform/process.h"
#include "scratch.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using bench::Scratch;

constexpr std::uint64_t kEncoderBytes = 652'916'830;

// A file of `size` bytes of varied content, written in 1 MiB blocks.
bool write_file(const fs::path& file, std::uint64_t size) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  for (std::uint64_t left = size; left > 0;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), n);
    left -= static_cast<std::uint64_t>(n);
    block[0]++;
  }
  return static_cast<bool>(out);
}

double seconds_of(const std::function<bool()>& work) {
  auto start = std::chrono::steady_clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool sha256sum(const fs::path& file) {
  auto r = platform::run_collect({"sha256sum", {file.string()}, std::nullopt}, std::chrono::minutes(10));
  return r && r->status.success();
}

struct EncoderFile {
  Scratch scratch;
  fs::path live_dir = scratch.dir / "models" / "live";
  live::LiveModelEntry entry{std::string(live::kSpeechModelDir) + "/encoder.int8.onnx", "/encoder.int8.onnx", "",
                             kEncoderBytes};
  bool ok = false;

  EncoderFile() {
    fs::create_directories(live_dir / live::kSpeechModelDir);
    const fs::path file = live_dir / entry.path;
    if (!write_file(file, kEncoderBytes)) return;
    auto digest = sha256_file(file);
    if (!digest) return;
    entry.sha256 = *digest;
    ok = true;
  }
  fs::path stamp() const { return live_dir / (entry.path + live::kStampSuffix); }
};

void BM_VerifyEncoderHashing(benchmark::State& state) {
  EncoderFile f;
  if (!f.ok) {
    state.SkipWithError("could not write the encoder file");
    return;
  }
  double ours = 0, baseline = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove(f.stamp(), ec);
    baseline = seconds_of([&] { return sha256sum(f.live_dir / f.entry.path); });
    ours = seconds_of([&] { return live::verify_live_model_file(f.live_dir, f.entry); });
    if (ours < 0 || baseline < 0) {
      state.SkipWithError("a check failed");
      return;
    }
    state.SetIterationTime(ours);
  }
  state.counters["seconds"] = ours;
  state.counters["sha256sum_seconds"] = baseline;
  state.counters["ratio_to_sha256sum"] = ours / baseline;
}
BENCHMARK(BM_VerifyEncoderHashing)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_VerifyEncoderStamped(benchmark::State& state) {
  EncoderFile f;
  if (!f.ok || !live::verify_live_model_file(f.live_dir, f.entry)) {
    state.SkipWithError("could not prepare the stamped encoder file");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(live::verify_live_model_file(f.live_dir, f.entry));
  }
}
BENCHMARK(BM_VerifyEncoderStamped)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
