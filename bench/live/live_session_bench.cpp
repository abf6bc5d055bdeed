// A one-minute two-track live call through the real kivo-live on the generated test models.
// BM_SessionFinish: from the last chunk of both tracks to the completion message that the
// recorder's post-stop work waits on. Its baseline, BM_EngineAloneFinish: the same frames written
// straight to the engine's input, from closing it to the engine's exit with its output read.
// BM_ReaderLine: one final line of the engine (64-value embedding) parsed, mapped and labelled,
// beside BM_ParseOnly, the same line through a plain JSON parse.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "live/engine.h"
#include "live/session.h"
#include "platform/process.h"
#include "scratch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace live = kivo::live;

const std::string kModels = KIVO_ENGINE_TEST_MODELS;

// Both engine benchmarks start the program from this one command, so the same models and thread
// count lie behind the two figures compared.
live::LiveEngineCommand engine_command() {
  return {KIVO_LIVE_PROGRAM, {"--model", kModels, "--threads", "2", "--speaker-model", kModels + "/speaker.onnx"}};
}

// Decodes the file on the first call and keeps the samples for later calls, so no timed stretch
// includes the decoding. A file that cannot be opened gives an empty vector, which the callers
// turn into a skipped benchmark.
const std::vector<float>& minute() {
  static const std::vector<float> samples = [] {
    SF_INFO info{};
    SNDFILE* f = sf_open(KIVO_BENCH_MINUTE, SFM_READ, &info);
    std::vector<float> out;
    if (!f) return out;
    out.resize(static_cast<std::size_t>(info.frames));
    // The count here is in items, not frames; the two are equal only for a mono file.
    sf_read_float(f, out.data(), info.frames);
    sf_close(f);
    return out;
  }();
  return samples;
}

// Pushes the samples with no pause between chunks, each stamped with its start in seconds: at
// 16000 samples a second, a chunk starting at sample 8000 would carry 0.5. The last chunk holds
// whatever remains.
void feed(live::LiveFeeder& feeder, const std::vector<float>& samples) {
  for (std::size_t at = 0; at < samples.size(); at += live::kLiveChunkSamples) {
    const std::size_t n = std::min(live::kLiveChunkSamples, samples.size() - at);
    feeder.push(live::LiveChunk{
        {samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(at + n)},
        static_cast<double>(at) / live::kLiveRate});
  }
}

void BM_SessionFinish(benchmark::State& state) {
  if (minute().empty()) return state.SkipWithError("no minute of speech");
  std::size_t finals = 0;
  for (auto _ : state) {
    kivo::bench::Scratch scratch;
    auto session = live::start_live_session(scratch.dir, engine_command(), true, {}, nullptr);
    if (!session) return state.SkipWithError(session.error().c_str());
    auto [system, mic] = (*session)->take_feeders();
    // The thread owns the system feeder, so that feeder goes when the thread's work is done, while
    // both tracks are fed at once.
    std::thread remote([&, s = std::move(system)]() mutable { feed(*s, minute()); });
    feed(*mic, minute());
    remote.join();
    // Taken after the join, when both tracks have pushed their last chunk, and before the mic
    // feeder is released, so ending the input is part of the measured time.
    const auto last_chunk = Clock::now();
    mic.reset();  // both feeders finished: the engine's input ends
    auto [sender, receiver] = live::LiveResultChannel::make();
    std::thread finisher(live::finish_live_session_thread, std::move(*session), std::move(sender));
    receiver.wait_for(60s);
    // Read before the join, so what the finisher does after sending its message is not counted.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - last_chunk).count());
    // The finisher must have ended before the file is counted and before the scratch directory
    // leaves scope.
    finisher.join();
    std::ifstream in(scratch.dir / live::kLiveJsonlFile);
    finals = static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  state.counters["finals"] = static_cast<double>(finals);
}

// Builds each frame as one stream byte, a four-byte sample count and the samples as 32-bit floats,
// low byte first: a count of 1600 (0x640) becomes 40 06 00 00, and 1.0 becomes 00 00 80 3F. All of
// stream 0 precedes stream 1.
std::string frames_of(const std::vector<float>& samples) {
  std::string bytes;
  for (std::uint8_t stream : {0, 1}) {
    for (std::size_t at = 0; at < samples.size(); at += live::kLiveChunkSamples) {
      const auto n = static_cast<std::uint32_t>(std::min(live::kLiveChunkSamples, samples.size() - at));
      bytes += static_cast<char>(stream);
      for (int i = 0; i < 4; ++i) bytes += static_cast<char>(n >> (8 * i));
      for (std::size_t k = 0; k < n; ++k) {
        const auto bits = std::bit_cast<std::uint32_t>(samples[at + k]);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(bits >> (8 * i));
      }
    }
  }
  return bytes;
}

void BM_EngineAloneFinish(benchmark::State& state) {
  if (minute().empty()) return state.SkipWithError("no minute of speech");
  const std::string bytes = frames_of(minute());
  for (auto _ : state) {
    const auto cmd = engine_command();
    kivo::platform::SpawnOptions o;
    o.pipe_stdin = o.pipe_stdout = true;
    o.tie_to_helper_job = false;
    auto child = kivo::platform::spawn({cmd.program, cmd.args}, o);
    if (!child) return state.SkipWithError(child.error().to_string().c_str());
    // The output has to be drained while the input is written: with a full output pipe the engine
    // would stall, stop reading, and leave the write below blocked too.
    std::thread reader([&] {
      while (auto line = child->stdout_pipe().read_line()) {
        if (!*line) break;
      }
    });
    (void)child->stdin_pipe().write_all(bytes);
    const auto last_frame = Clock::now();
    child->stdin_pipe().close();
    reader.join();
    child->wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - last_frame).count());
  }
}

constexpr const char* kFinalLine =
    R"({"kind":"final","stream":1,"seg":12,"start":41.28,"end":44.16,"text":"thank you see you on monday then",)"
    R"("embedding":[0.0123,-0.0456,0.0789,-0.1011,0.1213,-0.1415,0.1617,-0.1819,0.2021,-0.2223,0.2425,-0.2627,)"
    R"(0.2829,-0.3031,0.3233,-0.3435,0.3637,-0.3839,0.4041,-0.4243,0.4445,-0.4647,0.4849,-0.5051,0.5253,-0.5455,)"
    R"(0.5657,-0.5859,0.6061,-0.6263,0.6465,-0.6667,0.0123,-0.0456,0.0789,-0.1011,0.1213,-0.1415,0.1617,-0.1819,)"
    R"(0.2021,-0.2223,0.2425,-0.2627,0.2829,-0.3031,0.3233,-0.3435,0.3637,-0.3839,0.4041,-0.4243,0.4445,-0.4647,)"
    R"(0.4849,-0.5051,0.5253,-0.5455,0.5657,-0.5859,0.6061,-0.6263,0.6465,-0.6667]})";

void BM_ReaderLine(benchmark::State& state) {
  // The line under test is for stream 1, hence anchors in that slot. Its times, 41.28 and 44.16,
  // lie past the last anchor.
  std::array<live::TimeMap, 2> maps;
  maps[1].anchors = {{0.0, 1.2}, {30.0, 31.7}};
  // One session serves all iterations, so its state carries over from line to line.
  live::LiveSession session{"2026-01-05_10-00-00_zoom", live::SpeakerTracker{}, {}};
  std::size_t seen = 0;
  session.sinks.push_back([&](const live::LiveSegment& s) { seen += s.text.size(); });
  for (auto _ : state) {
    auto parsed = live::parse_engine_line(kFinalLine, maps);
    if (auto* s = std::get_if<live::EngineSegment>(&parsed)) live::handle_engine_segment(session, std::move(*s));
  }
  benchmark::DoNotOptimize(seen);
}

void BM_ParseOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kFinalLine));
}

// Manual time leaves engine start-up and feeding out of the figure; the fixed count bounds the
// runs, since each one starts a whole engine.
BENCHMARK(BM_SessionFinish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EngineAloneFinish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReaderLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
