// What the command layer costs on the main thread. A dispatch round trip (take the arguments,
// call the body, write the answer) for a trivial command and for the network log with 500
// entries, each beside the baseline of parsing the same argument text and writing the same
// answer alone, measured in the same iterations. And the directory scan behind the library list
// on 5,000 recordings, which decides whether listing can stay on the main thread (20 ms), with
// the whole list command beside the bare folder listing. And the live transcript of a day-long
// call (43,200 lines) read with one reader for every line, beside a reader set up per line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "commands/answer.h"
#include "commands/dispatcher.h"
#include "commands/library.h"
#include "commands/live.h"
#include "commands/table.h"
#include "live/session.h"
#include "network_log.h"
#include "platform/filesystem.h"
#include "scratch.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "storage/recording_index.h"
#include "storage/transcript.h"
#include "util/files.h"
#include "util/json.h"
#include "util/json_sorted.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using Clock = std::chrono::steady_clock;

using bench::Scratch;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Per iteration one batch of dispatches and one batch of each baseline, back to back, so all
// see the same machine; the counters are medians over the batches (the machine is shared) in
// microseconds per call, and the share the layer adds to each baseline.
void round_trip(benchmark::State& state, const commands::Table* table, std::string_view command, std::string_view args,
                int batch, const std::vector<std::pair<std::string, std::function<std::string()>>>& baselines) {
  commands::Dispatcher dispatcher(std::make_shared<AppState>(AppConfig{}), nullptr,
                                  commands::DispatcherOptions{.pool_threads = 1, .table = table});
  std::size_t answered_bytes = 0;
  commands::Responder respond = [&](commands::Outcome o) { answered_bytes += o ? o->size() : o.error().size(); };
  std::vector<double> layer;
  std::vector<std::vector<double>> base(baselines.size());
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < batch; ++i) dispatcher.invoke_handler(command, args, respond);
    const double d = seconds_since(start);
    layer.push_back(d / batch * 1e6);
    for (std::size_t b = 0; b < baselines.size(); ++b) {
      start = Clock::now();
      for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(baselines[b].second());
      base[b].push_back(seconds_since(start) / batch * 1e6);
    }
    state.SetIterationTime(d);
  }
  benchmark::DoNotOptimize(answered_bytes);
  const double l = median(layer);
  state.counters["us_per_call"] = l;
  for (std::size_t b = 0; b < baselines.size(); ++b) {
    const double m = median(base[b]);
    state.counters[baselines[b].first + "_us"] = m;
    state.counters[baselines[b].first + "_adds_pct"] = m > 0 ? (l / m - 1.0) * 100.0 : 0;
  }
}

std::string parse_and_write_null() {
  auto args = json::parse("{}");
  benchmark::DoNotOptimize(args);
  return commands::answer_text(nullptr);
}

// The application's clear_network_log: it takes nothing from the page, so the layer does not
// parse the argument text that the baseline parses.
void BM_DispatchTrivialCommand(benchmark::State& state) {
  network_log_clear();
  round_trip(state, nullptr, "clear_network_log", "{}", 1000, {{"parse_write", parse_and_write_null}});
}
BENCHMARK(BM_DispatchTrivialCommand)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// A body that only hands back its one text argument: what remains is the layer's own cost.
constexpr std::string_view kEchoArgs = R"({"dirName":"2025-03-07_14-05-09_microsoft-teams"})";
void BM_DispatchOneTextArgument(benchmark::State& state) {
  static const commands::Table table = [] {
    commands::Table t;
    t.add(commands::sync_command(
        "echo", [](std::string dir) { return dir; }, commands::text("dirName")));
    return t;
  }();
  round_trip(state, &table, "echo", kEchoArgs, 1000, {{"parse_write", [] {
                                                         auto args = json::parse(kEchoArgs);
                                                         return commands::answer_text(args->find("dirName")->string);
                                                       }}});
}
BENCHMARK(BM_DispatchOneTextArgument)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// Two baselines: the same 500 entries written from a copy taken once outside the timing, and
// with the body's own work of copying the log under its lock each time.
void BM_DispatchNetworkLog500(benchmark::State& state) {
  network_log_clear();
  for (int i = 0; i < 500; ++i) {
    log_network_request("https://www.googleapis.com/calendar/v3/calendars/primary/events?page=" + std::to_string(i),
                        "Calendar sync (Google)", "GET", static_cast<std::uint16_t>(200));
  }
  const auto entries = network_log_snapshot();
  round_trip(state, nullptr, "get_network_log", "{}", 20,
             {{"parse_write",
               [&] {
                 auto args = json::parse("{}");
                 benchmark::DoNotOptimize(args);
                 return commands::answer_text(entries);
               }},
              {"parse_copy_write", [] {
                 auto args = json::parse("{}");
                 benchmark::DoNotOptimize(args);
                 return commands::answer_text(network_log_snapshot());
               }}});
}
BENCHMARK(BM_DispatchNetworkLog500)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2);

// get_transcription_capabilities when whisper-cli is not beside the program but on the search
// path: the availability check then starts it with "--help" and waits for it. This is why the
// command runs on the pool; the time is that of the whole call until its answer.
void BM_TranscriptionCapabilitiesProbe(benchmark::State& state) {
  const fs::path whisper = KIVO_WHISPER_CLI;
  if (!fs::exists(whisper)) {
    state.SkipWithError("whisper-cli is not built (scripts/deps/whisper-cli.sh)");
    return;
  }
  Scratch s;
  fs::create_symlink(whisper, s.dir / "whisper-cli");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", s.dir.c_str(), 1);
  commands::Dispatcher dispatcher(std::make_shared<AppState>(AppConfig{}), nullptr,
                                  commands::DispatcherOptions{.pool_threads = 1});
  bool available = false;
  for (auto _ : state) {
    std::promise<commands::Outcome> answer;
    dispatcher.invoke_handler("get_transcription_capabilities", "{}",
                              [&](commands::Outcome o) { answer.set_value(std::move(o)); });
    auto o = answer.get_future().get();
    available = o && o->find("\"whisper_available\":true") != std::string::npos;
  }
  ::setenv("PATH", saved.c_str(), 1);
  if (!available) state.SkipWithError("the probe did not find whisper-cli");
}
BENCHMARK(BM_TranscriptionCapabilitiesProbe)->Unit(benchmark::kMillisecond)->Iterations(20);

// `count` recording folders as the recorder leaves them: metadata.json and the encoded tracks.
// Every tenth was made with Zoom, the rest with Teams.
bool make_library(const fs::path& root, int count) {
  const auto base = time::Instant{} + std::chrono::seconds{1741356309};
  for (int i = 0; i < count; ++i) {
    RecordingMetadata m = new_recording_metadata();
    m.created = base + std::chrono::minutes(37 * i);
    m.duration_seconds = 1800.0 + i;
    m.detected_app = i % 10 == 0 ? "Zoom" : "Microsoft Teams";
    m.transcription = TranscriptionInfo{"whisper", "base", TranscriptionPhase::Complete, "en"};
    const fs::path folder = root / kRecordingsDir / ("recording-" + std::to_string(i));
    fs::create_directories(folder);
    if (!save_recording_metadata(m, folder / kMetadataFile)) return false;
    for (const char* f : {kMixedAudioFile, kSystemAudioFile, kMicAudioFile, transcription::kTranscriptJsonFile}) {
      std::ofstream(folder / f) << "x";
    }
  }
  return true;
}

// One library of 5,000 recordings for every benchmark of this file: writing it takes longer
// than the measurements.
const fs::path* shared_library() {
  static Scratch s;
  static const bool made = [] {
    if (!make_library(s.dir, 5000)) return false;
    // Records of files written just now are not kept (their stamps may not tell a second write
    // yet); a user's library is older than that.
    std::this_thread::sleep_for(kUnsettledWindow + std::chrono::seconds{1});
    return true;
  }();
  return made ? &s.dir : nullptr;
}

void BM_ScanRecordings(benchmark::State& state) {
  const fs::path* root = shared_library();
  if (!root) return state.SkipWithError("could not write the library");
  std::size_t listed = 0;
  for (auto _ : state) {
    auto entries = scan_recordings(*root);
    if (!entries) {
      state.SkipWithError("scan failed");
      return;
    }
    listed = entries->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["recordings"] = static_cast<double>(listed);
}
BENCHMARK(BM_ScanRecordings)->Unit(benchmark::kMillisecond);

// The baseline of the library list: the recordings folder's entries and nothing else.
void BM_ListRecordingsFolderOnly(benchmark::State& state) {
  const fs::path* root = shared_library();
  if (!root) return state.SkipWithError("could not write the library");
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(*root / kRecordingsDir)) n += e.is_directory() ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListRecordingsFolderOnly)->Unit(benchmark::kMillisecond);

// How a listing finds the records it answers from.
enum class Records {
  Kept,     // as a user meets it: the records the last listings read are kept
  Checked,  // every metadata.json stat'ed, as after the index's bound for outside changes
  Cold,     // nothing kept: every file read and parsed, as the first listing after start
};

// The first page of the library list, and a search that keeps one recording in ten, as the
// command answers them (goal: under 100 ms and within 3x of the bare folder listing).
void BM_ListRecordings(benchmark::State& state, std::optional<std::string> query, Records records) {
  const fs::path* root = shared_library();
  if (!root) return state.SkipWithError("could not write the library");
  std::uint64_t total = 0;
  (void)commands::list_recordings_in(*root, query, 0, commands::kDefaultPageSize);  // keeps the records
  const std::uint64_t reads_before = recording_index().reads();
  // The bare folder listing runs in the same iterations, so the ratio compares like with like
  // on a shared machine; the counters are medians in milliseconds.
  std::vector<double> listing, bare;
  for (auto _ : state) {
    if (records == Records::Cold) recording_index().forget_all();
    auto start = Clock::now();
    if (records == Records::Checked) {
      // A listing that must look at every stamp: the one `scan_recordings` makes for its callers.
      auto all = recording_index().list(*root, IndexCheck::Every);
      total = all ? all->size() : 0;
      benchmark::DoNotOptimize(all);
    } else {
      auto page = commands::list_recordings_in(*root, query, 0, commands::kDefaultPageSize);
      if (!page) return state.SkipWithError("listing failed");
      total = page->total;
      benchmark::DoNotOptimize(page);
    }
    const double d = seconds_since(start);
    listing.push_back(d * 1e3);
    start = Clock::now();
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(*root / kRecordingsDir)) n += e.is_directory() ? 1 : 0;
    benchmark::DoNotOptimize(n);
    bare.push_back(seconds_since(start) * 1e3);
    state.SetIterationTime(d);
  }
  state.counters["total"] = static_cast<double>(total);
  state.counters["ms"] = median(listing);
  state.counters["bare_ms"] = median(bare);
  state.counters["x_bare"] = median(bare) > 0 ? median(listing) / median(bare) : 0;
  state.counters["reads_per_call"] =
      static_cast<double>(recording_index().reads() - reads_before) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_ListRecordings, first_page, std::nullopt, Records::Kept)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListRecordings, search, std::optional<std::string>("zoom"), Records::Kept)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListRecordings, every_stamp_checked, std::nullopt, Records::Checked)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListRecordings, first_page_cold, std::nullopt, Records::Cold)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
// live.jsonl of a 24-hour call: a final every 4 s on each track, some 9 MB.
void BM_LiveTranscriptDay(benchmark::State& state) {
  Scratch s;
  AppConfig config;
  config.storage_dir = s.dir;
  auto app = std::make_shared<AppState>(config);
  const fs::path folder = s.dir / kRecordingsDir / "day";
  fs::create_directories(folder);
  {
    std::ofstream out(folder / live::kLiveJsonlFile);
    for (int i = 0; i < 43'200; ++i) {
      const bool you = i % 2 == 0;
      const double start = (i / 2) * 4 + (you ? 0.5 : 1.25);
      out << R"({"dir_name":"day","stream":")" << (you ? "you" : "remote") << R"(","kind":"final","seg":)" << i / 2
          << R"(,"start":)" << start << R"(,"end":)" << start + 3.2
          << R"(,"text":"so the next thing on the list is the budget for the third quarter","speaker":")"
          << (you ? "You" : "Speaker 1") << "\"}\n";
    }
  }
  std::size_t bytes = 0;
  std::vector<double> per_line;
  for (auto _ : state) {
    auto answer = commands::get_live_transcript(app, "day");
    if (!answer) return state.SkipWithError("no answer");
    bytes = answer->text.size();
    benchmark::DoNotOptimize(answer);
    // The same lines with a reader set up for each one.
    state.PauseTiming();
    const auto start = Clock::now();
    auto text = platform::read_regular_file(folder / live::kLiveJsonlFile, files::kLiveLinesKind);
    std::string out = "[";
    for (std::string_view line : live::split_jsonl_lines(*text)) {
      if (out.size() > 1) out += ',';
      benchmark::DoNotOptimize(json::append_sorted_compact(out, line));
    }
    out += ']';
    per_line.push_back(seconds_since(start) * 1e3);
    state.ResumeTiming();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["reader_per_line_ms"] = median(per_line);
}
BENCHMARK(BM_LiveTranscriptDay)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
