/*
 * Tests the path of live audio to a speech engine process and of its text back. An EngineFeeder
 * per stream writes framed chunks to the engine's input, which both feeders share, and records
 * anchors that tie the engine's clock, counted in samples sent, to the recording's clock.
 * parse_engine_line uses those anchors to put the times of the engine's JSON lines back on the
 * recording's time line. The first tests take these parts singly, with cat as the engine; the
 * later ones run whole sessions against a scripted fake. A session needs both feeders finished, so
 * that the engine sees the end of its input, and then finish, which waits for the engine or kills
 * it.
 */
#include "live/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include "live/tap.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;
// The log target that the expected messages must carry; a capture query with another target would
// not find them.
constexpr const char* kTarget = "kivo_lib::live::engine";
const fs::path kFakeEngine = kivo::testing::fakes_dir() / "fake_live_engine.py";

// An engine input that goes to `cat`, whose output gives the framed bytes back.
struct CatInput {
  // The child's stdin pipe is moved into the shared state, where the feeders write. That leaves
  // the shared state as the one holder of the write end, so closing it there is what lets cat see
  // the end of its input.
  CatInput() {
    platform::SpawnOptions o;
    o.pipe_stdin = o.pipe_stdout = true;
    o.tie_to_helper_job = false;
    auto c = platform::spawn(platform::Command{"cat", {}}, o);
    EXPECT_TRUE(c) << c.error().to_string();
    child = std::move(*c);
    shared->input = std::move(child.stdin_pipe());
  }
  // The input has to be closed before reading, or cat would never end and the loop would wait for
  // ever. Nothing reads cat's output until this call, so what a test sends beforehand must fit in
  // the pipes. Afterwards the shared input is closed for good, which one test uses as a broken
  // engine.
  std::string read_back() {
    close_engine_stdin(*shared);
    std::string bytes;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = child.stdout_pipe().read_some(buf);
      if (!n || *n == 0) break;
      bytes.append(reinterpret_cast<const char*>(buf), *n);
    }
    child.wait();
    return bytes;
  }
  std::shared_ptr<LiveEngineShared> shared = std::make_shared<LiveEngineShared>();
  platform::ChildProcess child;
};

// The start is in seconds on the recording's clock. A default chunk lasts 0.16 s, which is 2560
// samples at 16 kHz, so chunks that follow on from each other start 0.16 s apart.
LiveChunk chunk(double start, std::size_t n = kLiveChunkSamples, float value = 0.25F) {
  return LiveChunk{std::vector<float>(n, value), start};
}

std::vector<std::pair<double, double>> anchors(LiveEngineShared& shared, int stream) {
  std::vector<std::pair<double, double>> out;
  for (const auto& a : shared.time_maps[stream].anchors) out.emplace_back(a.engine, a.recording);
  return out;
}

TEST(EngineFeeder, AnchorsAStreamWheneverAChunkDoesNotFollowOnFromTheAudioSent) {
  struct Case {
    const char* name;
    std::vector<double> starts;
    std::vector<std::pair<double, double>> anchors;
  };
  const std::vector<Case> cases = {
      {"the first chunk", {1.20}, {{0.0, 1.20}}},
      {"exact 0.16 s steps", {1.20, 1.36, 1.52, 1.68, 1.84}, {{0.0, 1.20}}},
      {"0.5 s later than predicted", {0.0, 0.16, 0.82, 0.98}, {{0.0, 0.0}, {0.32, 0.82}}},
      {"0.002 s off", {0.0, 0.162}, {{0.0, 0.0}, {0.16, 0.162}}},
      {"0.0005 s off", {0.0, 0.1605}, {{0.0, 0.0}}},
  };
  for (const auto& c : cases) {
    CatInput input;
    auto feeder = make_live_feeder<EngineFeeder>(input.shared, 1);
    for (double s : c.starts) feeder->push(chunk(s));
    EXPECT_EQ(anchors(*input.shared, 1), c.anchors) << c.name;
    // Each stream has its own map, so audio on stream 1 must leave stream 0 without anchors.
    EXPECT_TRUE(anchors(*input.shared, 0).empty()) << c.name;
    EXPECT_FALSE(static_cast<EngineFeeder&>(*feeder).stopped()) << c.name;
  }
}

// A frame is one stream byte, a four-byte sample count and then the samples as 32-bit floats, low
// byte first. The two samples from the microphone make 1 + 4 + 8 = 13 bytes, with the count as 02
// 00 00 00. The empty chunk at 0.0 must not leave an anchor either, or the chunk at 3.0 would not
// be the stream's first.
TEST(EngineFeeder, FramesEachChunkWithItsStreamCountAndLittleEndianSamples) {
  CatInput input;
  auto mic = make_live_feeder<EngineFeeder>(input.shared, 0);
  auto system = make_live_feeder<EngineFeeder>(input.shared, 1);
  mic->push(LiveChunk{{1.0F, -0.5F}, 0.0});
  system->push(LiveChunk{{}, 0.0});  // nothing to send: no frame, no time
  system->push(LiveChunk{{0.25F}, 3.0});
  EXPECT_EQ(static_cast<EngineFeeder&>(*system).samples_sent(), 1U);
  EXPECT_EQ(anchors(*input.shared, 1), (std::vector<std::pair<double, double>>{{0.0, 3.0}}));

  std::string expected;
  auto frame = [&](char stream, std::vector<float> samples) {
    expected += stream;
    const auto n = static_cast<std::uint32_t>(samples.size());
    // Shifting the value instead of copying its memory gives little-endian bytes whatever the byte
    // order of the machine running the test.
    for (int i = 0; i < 4; ++i) expected += static_cast<char>(n >> (8 * i));
    for (float f : samples) {
      const auto bits = std::bit_cast<std::uint32_t>(f);
      for (int i = 0; i < 4; ++i) expected += static_cast<char>(bits >> (8 * i));
    }
  };
  frame(0, {1.0F, -0.5F});
  frame(1, {0.25F});
  EXPECT_EQ(input.read_back(), expected);
}

// Both feeders write to one input, so it may close only when the second is done. The count of open
// feeders starts at 2 and each feeder may lower it once: a second finish on the microphone that
// counted again would cut off the system track, which still has a chunk to send.
TEST(EngineFeeder, TheSecondFinishEndsTheEngineInputAndFinishingTwiceChangesNothing) {
  CatInput input;
  auto mic = make_live_feeder<EngineFeeder>(input.shared, 0);
  auto system = make_live_feeder<EngineFeeder>(input.shared, 1);
  mic->finish();
  mic->finish();
  EXPECT_TRUE(input.shared->input.is_open());
  EXPECT_EQ(input.shared->open_feeders.load(), 1U);
  system->push(chunk(0.0));
  EXPECT_EQ(static_cast<EngineFeeder&>(*system).samples_sent(), kLiveChunkSamples);
  system.reset();  // dropping an unfinished feeder finishes it
  EXPECT_FALSE(input.shared->input.is_open());
  EXPECT_EQ(input.shared->open_feeders.load(), 0U);
  // This feeder has already finished, so its destructor must not lower the unsigned count again;
  // from 0 it would wrap round to a huge number.
  mic.reset();
  EXPECT_EQ(input.shared->open_feeders.load(), 0U);
}

TEST(EngineFeeder, WarnsOnceWhenTheEngineTakesNoMoreAudioAndDropsTheRest) {
  log::Capture logs;
  CatInput input;
  auto feeder = make_live_feeder<EngineFeeder>(input.shared, 0);
  feeder->push(chunk(0.0));
  input.read_back();  // the engine's input is gone now
  for (int i = 1; i <= 3; ++i) feeder->push(chunk(0.16 * i));
  auto& f = static_cast<EngineFeeder&>(*feeder);
  EXPECT_TRUE(f.stopped());
  // The first chunk was sent, the second was counted before its write failed, and the other two
  // met a stopped feeder. That makes two chunks out of four.
  EXPECT_EQ(f.samples_sent(), 2 * kLiveChunkSamples);  // the failed one counted, the later ones dropped
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Live helper stopped accepting audio; live text ends here"), 1U);
}

// An engine time moves by the offset of its anchor: 12.5 falls under the first one and becomes
// 1.20 + 12.5 = 13.70, while 40.0 is 10 s past the second and becomes 41.70. A time equal to an
// anchor already uses that anchor. With no anchor at or before it, as for -1.0, an empty map or
// 2.0 before an anchor at 5.0, the time comes back unchanged.
TEST(EngineTime, MapsByTheLastAnchorAtOrBeforeIt) {
  const std::vector<TimeAnchor> map = {{0.0, 1.20}, {30.0, 31.70}};
  EXPECT_NEAR(map_engine_time(map, 12.5), 13.70, 1e-12);
  EXPECT_NEAR(map_engine_time(map, 40.0), 41.70, 1e-12);
  EXPECT_NEAR(map_engine_time(map, 30.0), 31.70, 1e-12);
  EXPECT_NEAR(map_engine_time(map, 0.0), 1.20, 1e-12);
  EXPECT_EQ(map_engine_time(map, -1.0), -1.0);
  EXPECT_TRUE(std::isnan(map_engine_time(map, NAN)));
  EXPECT_EQ(map_engine_time({}, 7.5), 7.5);
  const std::vector<TimeAnchor> late = {{5.0, 10.0}};
  EXPECT_EQ(map_engine_time(late, 2.0), 2.0);
}

// Each line yields one of three results: nothing for ready and bench, an error text, or a segment
// with its times mapped. The error texts are compared whole, with their column numbers, so a
// change of wording or of the order of the checks shows up here.
TEST(EngineLine, ReadsEachKindOfLineTheEngineWrites) {
  log::Capture logs;
  std::array<TimeMap, 2> maps;
  maps[0].anchors = {{0.0, 1.20}, {30.0, 31.70}};
  // This stream has no anchor before 5.0, so earlier times pass through. In the "early end" case
  // the start 6 becomes 11.0 while the end 2.0 stays, leaving an end before the start; the parser
  // is expected to hand that on as it is.
  maps[1].anchors = {{5.0, 10.0}};

  struct Case {
    const char* line;
    ParsedLine result;
  };
  auto seg = [](std::uint8_t stream, bool is_final, std::uint64_t n, double start, std::optional<double> end,
                std::string text, std::optional<std::vector<float>> embedding = std::nullopt) {
    return EngineSegment{stream, is_final, n, start, end, std::move(text), std::move(embedding)};
  };
  // Missing and null fields fall back to defaults: segment 0, start 0.0, empty text and no end.
  // The default start is mapped like a written one, so on stream 0 it becomes 1.20. Unknown fields
  // such as "extra" are ignored, but a repeated field is an error. A line may also be an array
  // holding the eight fields in fixed order, and a shorter array is refused.
  const std::vector<Case> cases = {
      {R"({"kind":"ready","engine":"sherpa-onnx","model":"m","speaker_dim":64})", std::monostate{}},
      {R"({"kind":"bench","stream":0,"audio_secs":1.0,"proc_secs":0.1,"rtf":0.1})", std::monostate{}},
      {R"({"kind":"error","message":"bad frame header"})", LineError{"bad frame header"}},
      {R"({"kind":"error","message":null})", LineError{"error"}},
      {R"({"stream":0,"start":1})", LineError{"bad line (missing field `kind` at line 1 column 22)"}},
      {R"({"kind":"partial","stream":2,"text":"x"})", LineError{"event without a stream"}},
      {R"({"kind":"partial","text":"x"})", LineError{"event without a stream"}},
      {R"({"kind":"partial","stream":256})",
       LineError{"bad line (invalid value: integer `256`, expected u8 at line 1 column 30)"}},
      {R"({"kind":"final","stream":0,"seg":-1})",
       LineError{"bad line (invalid value: integer `-1`, expected u64 at line 1 column 35)"}},
      {R"({"kind":"final","stream":0,"text":"a","text":"b"})",
       LineError{"bad line (duplicate field `text` at line 1 column 48)"}},
      {"", LineError{"bad line (EOF while parsing a value at line 1 column 1)"}},
      {R"({"kind":"final","stream":0} {})", LineError{"bad line (trailing characters at line 1 column 29)"}},
      {R"({"kind":"final","stream":1,"embedding":["x"]})",
       LineError{"bad line (invalid type: string \"x\", expected f32 at line 1 column 43)"}},
      // Times move onto the recording's line by the stream's anchors.
      {R"({"kind":"final","stream":0,"seg":3,"start":12.5,"end":40.0,"text":"hello","embedding":[0.5,-1]})",
       seg(0, true, 3, 13.70, 41.70, "hello", std::vector<float>{0.5F, -1.0F})},
      {R"(  {"kind":"final","stream":0,"end":1.0}  )", seg(0, true, 0, 1.20, 2.20, "")},
      {R"({"kind":"final","stream":1,"start":6,"end":2.0,"text":"early end"})",
       seg(1, true, 0, 11.0, 2.0, "early end")},
      {R"({"kind":"partial","stream":1,"seg":2,"start":null,"end":null,"text":"pa","extra":[1]})",
       seg(1, false, 2, 0.0, std::nullopt, "pa")},
      {R"({"kind":"final","stream":1,"start":5,"end":7,"text":"keeps","embedding":[]})",
       seg(1, true, 0, 10.0, 12.0, "keeps", std::vector<float>{})},
      // A value the engine could not write (null) loses only the embedding.
      {R"({"kind":"final","stream":1,"start":5,"end":7,"text":"kept","embedding":[1.0,null]})",
       seg(1, true, 0, 10.0, 12.0, "kept")},
      {R"(["final",1,9,6.0,7.0,"array",[1],null])", seg(1, true, 9, 11.0, 12.0, "array", std::vector<float>{1.0F})},
      {R"(["final",1,9,6.0])",
       LineError{"bad line (invalid length 4, expected struct Line with 8 elements at line 1 column 17)"}},
  };
  for (const auto& c : cases) {
    const ParsedLine got = parse_engine_line(c.line, maps);
    if (auto* want = std::get_if<EngineSegment>(&c.result)) {
      auto* s = std::get_if<EngineSegment>(&got);
      ASSERT_TRUE(s) << c.line << " -> "
                     << (std::holds_alternative<LineError>(got) ? std::get<LineError>(got).text : "nothing");
      EXPECT_EQ(s->stream, want->stream) << c.line;
      EXPECT_EQ(s->is_final, want->is_final) << c.line;
      EXPECT_EQ(s->seg, want->seg) << c.line;
      // Mapped times are sums of doubles, so they are compared with a tolerance; texts and
      // embeddings must match exactly.
      EXPECT_NEAR(s->start, want->start, 1e-9) << c.line;
      EXPECT_EQ(s->end.has_value(), want->end.has_value()) << c.line;
      if (s->end && want->end) {
        EXPECT_NEAR(*s->end, *want->end, 1e-9) << c.line;
      }
      EXPECT_EQ(s->text, want->text) << c.line;
      EXPECT_EQ(s->embedding, want->embedding) << c.line;
    } else if (auto* want_error = std::get_if<LineError>(&c.result)) {
      auto* e = std::get_if<LineError>(&got);
      ASSERT_TRUE(e) << c.line;
      EXPECT_EQ(e->text, want_error->text) << c.line;
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(got)) << c.line;
    }
  }
  EXPECT_EQ(logs.count(log::Level::info, kTarget, "Live helper ready"), 1U);
}

// ---- whole sessions with a fake engine ----

struct Collected {
  // Guards the segments, because a session may call its sink on a thread other than the one that
  // reads them in the test.
  std::mutex mutex;
  std::vector<LiveSegment> segments;
  // Returns a copy, so the caller can go through it without holding the lock while more segments
  // arrive.
  std::vector<LiveSegment> snapshot() {
    std::lock_guard g(mutex);
    return segments;
  }
};

// The sink shares ownership of the collection, so the collection lives as long as the session
// keeps the sink, even if the test lets go of it first.
LiveSink collect(std::shared_ptr<Collected> c) {
  return [c](const LiveSegment& s) {
    std::lock_guard g(c->mutex);
    c->segments.push_back(s);
  };
}

LiveEngineCommand fake(std::vector<std::string> args) { return {kFakeEngine, std::move(args)}; }

// Polls every 5 ms for up to 10 s. The condition is tested before the clock, so it gets one more
// try after the last sleep, and a condition that already holds costs no waiting.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits for content and not just for the file, since a file exists before its text is written. The
// result is -1 when nothing came in time.
int read_pid(const fs::path& file) {
  if (!eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; })) return -1;
  return std::stoi(read_text(file));
}

TEST(LiveSession, FailsToStartWithTheProgramAndTheReason) {
  TempDir dir;
  auto s = start_live_session(dir.path(), LiveEngineCommand{dir / "no-engine", {}}, false, {}, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "start " + (dir / "no-engine").string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(dir / "live.jsonl"));  // opened before the start, left behind
}

TEST(LiveSession, PlacesEachStreamsPhrasesOnTheRecordingsTimeLine) {
  TempDir dir;
  auto got = std::make_shared<Collected>();
  // The path ends in a separator, so its own last component is empty. The check of dir_name at the
  // end shows that the session still finds the folder's name.
  auto session = start_live_session(dir / "", fake({"echo"}), true, {collect(got)}, nullptr);
  ASSERT_TRUE(session) << session.error();
  auto [system, mic] = (*session)->take_feeders();
  system->push(chunk(1.20));
  system->push(chunk(1.36));
  // After two chunks the engine's clock is at 0.32 s and the recording should be at 1.52, so this
  // start adds the anchor {0.32, 2.02}. The second phrase ends at exactly 0.32 and therefore ends
  // at 2.02, not 1.52.
  system->push(chunk(2.02));  // 0.5 s of the system track was lost: an end at that moment maps after it
  mic->push(chunk(0.0, 1600));
  system->finish();
  mic->finish();
  (*session)->finish();

  std::vector<std::string> lines;
  for (const auto& s : got->snapshot()) {
    // Rounding to microseconds removes the noise of adding doubles, so the times can be compared
    // as text.
    lines.push_back(s.stream + " " + std::to_string(s.seg) + " " + json::format_float(std::round(s.start * 1e6) / 1e6) +
                    "-" + json::format_float(std::round(*s.end * 1e6) / 1e6) + " " + s.speaker.value_or("-"));
  }
  // The order in which phrases of different streams arrive is not fixed, so the lines are sorted
  // before comparing.
  std::ranges::sort(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"remote 0 1.2-1.36 -", "remote 1 1.36-2.02 -", "remote 2 2.02-2.18 -",
                                             "you 0 0.0-0.1 You"}));
  // live.jsonl holds the same finals; dir_name is the folder's own name.
  const std::string jsonl = read_text(dir / "live.jsonl");
  EXPECT_EQ(std::ranges::count(jsonl, '\n'), 4);
  EXPECT_NE(jsonl.find("\"dir_name\":\"" + dir.path().filename().string() + "\""), std::string::npos);
}

// Of the five scripted lines, three give a warning and two a segment. They cover text that is not
// JSON, a character cut off in the middle, a carriage return before the newline, an error report
// and a last line without a newline, which must still be read.
TEST(LiveSession, SkipsBadEngineLinesAndReadsOnToTheEnd) {
  log::Capture logs;
  TempDir dir;
  const std::string script =
      std::string("garbage\n") + "{\"kind\":\"final\",\"stream\":0,\"text\":\"caf\xc3\n" +
      R"({"kind":"final","stream":1,"start":0,"end":2,"text":"null embedding","embedding":[0.1,null]})" + "\r\n" +
      R"({"kind":"error","message":"bad frame header"})" + "\n" +
      R"({"kind":"final","stream":0,"start":1,"end":2,"text":"last one"})";
  write_text(dir / "script", script);
  auto got = std::make_shared<Collected>();
  auto session =
      start_live_session(dir.path(), fake({"script", (dir / "script").string()}), true, {collect(got)}, nullptr);
  ASSERT_TRUE(session) << session.error();
  (*session)->take_feeders();  // dropped: both finished, the input ends
  (*session)->finish();

  const auto segments = got->snapshot();
  ASSERT_EQ(segments.size(), 2U);
  EXPECT_EQ(segments[0].text, "null embedding");
  EXPECT_EQ(segments[0].speaker, std::nullopt);  // no embedding, nobody labelled yet
  EXPECT_EQ(segments[1].text, "last one");
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Live helper: bad line (expected ident at line 1 column 1)"));
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Live helper: bad line (invalid UTF-8)"), 1U);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Live helper: bad frame header"));
  // The engine's diagnostics are copied into the log by a reader of their own, at its own pace.
  EXPECT_TRUE(eventually([&] {
    return logs.contains(log::Level::debug, kTarget, "live helper: \xef\xbf\xbd\xef\xbf\xbd broken diagnostics");
  }));
  EXPECT_TRUE(eventually([&] { return logs.contains(log::Level::debug, kTarget, "live helper: last words"); }));
  EXPECT_EQ(std::ranges::count(read_text(dir / "live.jsonl"), '\n'), 2);
}

TEST(LiveSession, AnEngineThatEndsEarlyStopsTheFeedersWithoutAWarning) {
  log::Capture logs;
  TempDir dir;
  auto session = start_live_session(dir.path(), fake({"early-exit"}), false, {}, nullptr);
  ASSERT_TRUE(session) << session.error();
  auto [system, mic] = (*session)->take_feeders();
  auto& f = static_cast<EngineFeeder&>(*system);
  // The wait has to come before the pushes. A push made before the feeder knows that the engine is
  // gone would try to write, count its samples and log a warning, which this test rules out.
  ASSERT_TRUE(eventually([&] { return f.stopped(); }));
  system->push(chunk(0.0));
  mic->push(chunk(0.0));
  EXPECT_EQ(f.samples_sent(), 0U);
  EXPECT_EQ(static_cast<EngineFeeder&>(*mic).samples_sent(), 0U);
  (*session)->finish();
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Live helper ready"));
  EXPECT_FALSE(logs.contains(log::Level::warn, kTarget, "Live helper"));
}

TEST(LiveSession, SaysItsEngineRunsUntilTheEngineDiesDuringTheCall) {
  TempDir dir;
  auto session = start_live_session(dir.path(), fake({"echo", "--pid", (dir / "pid").string()}), false, {}, nullptr);
  ASSERT_TRUE(session) << session.error();
  const int pid = read_pid(dir / "pid");
  // This must stop the test before the kill below: read_pid gives -1 on a timeout, and kill takes
  // -1 to mean every process the user may signal.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE((*session)->engine_running());
  // Killed as a crash or the system ends it, in the middle of the call.
  auto killed = platform::run_collect({"kill", {"-KILL", std::to_string(pid)}, std::nullopt}, 10s, false);
  ASSERT_TRUE(killed) << killed.error().to_string();
  // The kill command returns once the signal is sent, and the session notices the death a little
  // later, so the answer is polled.
  EXPECT_TRUE(eventually([&] { return !(*session)->engine_running(); }));
  (*session)->finish();
  EXPECT_FALSE((*session)->engine_running());
}

// Both tracks of a call of `chunks` chunks each, pushed as the two live workers push them.
void play_both_tracks(LiveSessionHandle& session, int chunks) {
  auto [system, mic] = session.take_feeders();
  // The system feeder moves into a thread of its own because a push can block while the engine is
  // not reading, and neither track should hold up the other. The join at the end means both
  // feeders have finished, and the engine's input has ended, before the caller finishes the
  // session.
  std::thread remote([&, s = std::move(system)]() mutable {
    for (int i = 0; i < chunks; ++i) s->push(chunk(0.16 * i));
    s->finish();
  });
  for (int i = 0; i < chunks; ++i) mic->push(chunk(0.16 * i));
  mic->finish();
  remote.join();
}

std::size_t finals_of(Collected& got, const std::string& stream) {
  return static_cast<std::size_t>(std::ranges::count_if(
      got.snapshot(), [&](const LiveSegment& s) { return s.kind == "final" && s.stream == stream; }));
}

// With the limits of a real call: the engine is never given up on while it still reads.
TEST(LiveSession, AnEngineThatStartsReadingOnlyAfterLoadingForSecondsLosesNoFinal) {
  log::Capture logs;
  TempDir dir;
  auto got = std::make_shared<Collected>();
  auto session = start_live_session(dir.path(), fake({"late-read", "3"}), false, {collect(got)}, nullptr);
  ASSERT_TRUE(session) << session.error();
  // Two tracks of 20 chunks, each 5 + 2560 * 4 = 10245 bytes, come to about 410 KB, so the pushes
  // have to wait for the engine. One final per chunk comes back only if none of them was given up.
  play_both_tracks(**session, 20);  // far more than the pipe holds while the engine loads
  (*session)->finish();
  EXPECT_EQ(finals_of(*got, "remote"), 20U);
  EXPECT_EQ(finals_of(*got, "you"), 20U);
  EXPECT_FALSE(logs.contains(log::Level::warn, kTarget, "Live helper"));
}

TEST(LiveSession, AnEngineThatStallsForSecondsInMidCallLosesNoFinal) {
  log::Capture logs;
  TempDir dir;
  auto got = std::make_shared<Collected>();
  auto session = start_live_session(dir.path(), fake({"stall", "10", "4"}), false, {collect(got)}, nullptr);
  ASSERT_TRUE(session) << session.error();
  play_both_tracks(**session, 40);
  (*session)->finish();
  EXPECT_EQ(finals_of(*got, "remote"), 40U);
  EXPECT_EQ(finals_of(*got, "you"), 40U);
  // One line per final for both tracks together, 2 * 40, so the file is as complete as what the
  // sink received.
  EXPECT_EQ(std::ranges::count(read_text(dir / kLiveJsonlFile), '\n'), 80);
  EXPECT_FALSE(logs.contains(log::Level::warn, kTarget, "Live helper"));
}

// The call's audio through the track's tap and live worker, as a capture hands it over: the
// capture's pushes never wait, and the stop waits for the engine to take what is queued.
TEST(LiveSession, AnEngineStillLoadingAtTheStopGetsTheWholeCallThroughTheTaps) {
  log::Capture logs;
  TempDir dir;
  auto got = std::make_shared<Collected>();
  auto session = start_live_session(dir.path(), fake({"late-read", "3"}), false, {collect(got)}, nullptr);
  ASSERT_TRUE(session) << session.error();
  auto [system, mic] = (*session)->take_feeders();
  {
    // The taps take over both feeders. The inner scope ends them before the session finishes, so
    // the queued audio is handed on while the engine's input is still open.
    LiveTaps taps(std::move(system), std::move(mic), LiveWorkerTiming{5ms});
    auto tap = taps.open("system", platform::AudioFormat{16000, 1});
    ASSERT_TRUE(tap);
    const std::vector<float> second(16000, 0.25F);
    for (int i = 0; i < 3; ++i) tap->push(second);
    tap.reset();  // the capture has ended
    taps.close();
  }
  (*session)->finish();
  // 3 s in chunks of 0.16 s: 18 whole ones and the rest.
  EXPECT_EQ(finals_of(*got, "remote"), 19U);
  EXPECT_FALSE(logs.contains(log::Level::warn, kTarget, "Live helper"));
  // The queue between the tap and its worker must hold the whole 3 s while the engine loads; this
  // message would mean that the worker had fallen behind the capture.
  EXPECT_FALSE(logs.contains(log::Level::warn, "kivo_lib::live::worker", "fell behind"));
}

TEST(LiveSession, AStopWhileTheEngineReadsNothingGivesUpTheFeedAfterTheFinishLimitAndKillsIt) {
  log::Capture logs;
  TempDir dir;
  auto session = start_live_session(dir.path(), fake({"no-read", "--pid", (dir / "pid").string()}), false, {}, nullptr,
                                    LiveEngineTiming{300ms});
  ASSERT_TRUE(session) << session.error();
  const int pid = read_pid(dir / "pid");
  ASSERT_GT(pid, 0);
  auto [system, mic] = (*session)->take_feeders();
  // Taken before the feeder moves into the taps, because the pointer is empty afterwards while the
  // object stays where it is. The reference is good only as long as the taps own the feeder, so it
  // is used inside the block alone.
  auto& feeder = static_cast<EngineFeeder&>(*system);
  {
    LiveTaps taps(std::move(system), std::move(mic), LiveWorkerTiming{5ms});
    auto tap = taps.open("system", platform::AudioFormat{16000, 1});
    ASSERT_TRUE(tap);
    const std::vector<float> second(16000, 0.25F);
    for (int i = 0; i < 3; ++i) tap->push(second);  // far more than the pipe holds
    // However long the engine takes while the capture runs, the feed goes on waiting for it.
    std::this_thread::sleep_for(500ms);
    // The 500 ms wait is longer than the 300 ms finish limit, so a limit counted from the first
    // blocked write would already have stopped the feeder.
    EXPECT_FALSE(feeder.stopped());
    tap.reset();
    taps.close();  // returns once the feeder gives up, the finish limit after the capture's end
  }
  (*session)->finish();
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Live helper stopped accepting audio; live text ends here"), 1U);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Live helper did not finish in time; stopping it"));
  EXPECT_FALSE(platform::process_exists(pid));
}

TEST(LiveSession, FinishingTheSessionReleasesAFeederWaitingForRoomInTheEnginesInput) {
  log::Capture logs;
  TempDir dir;
  auto session = start_live_session(dir.path(), fake({"no-read", "--pid", (dir / "pid").string()}), false, {}, nullptr,
                                    LiveEngineTiming{300ms});
  ASSERT_TRUE(session) << session.error();
  const int pid = read_pid(dir / "pid");
  ASSERT_GT(pid, 0);
  auto [system, mic] = (*session)->take_feeders();
  std::atomic<int> pushed{0};
  std::thread worker([&] {
    // The counter rises only after a push has returned. 20 chunks are about 205 KB, so the worker
    // blocks part of the way through; once the feeder has stopped, the remaining pushes are
    // dropped and the loop can end.
    for (int i = 0; i < 20; ++i, ++pushed) system->push(chunk(0.16 * i));
  });
  ASSERT_TRUE(eventually([&] { return pushed.load() > 0; }));
  (*session)->finish();  // no capture end was stamped: the end of the input alone frees it
  worker.join();
  EXPECT_TRUE(static_cast<EngineFeeder&>(*system).stopped());
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Live helper stopped accepting audio; live text ends here"), 1U);
  EXPECT_FALSE(platform::process_exists(pid));
}

TEST(LiveSession, AnEngineThatIgnoresTheEndOfItsInputIsKilledAndTheCompletionStillSent) {
  log::Capture logs;
  TempDir dir;
  auto session = start_live_session(dir.path(), fake({"ignore-eof", "--pid", (dir / "pid").string()}), false, {},
                                    nullptr, LiveEngineTiming{300ms});
  ASSERT_TRUE(session) << session.error();
  const int pid = read_pid(dir / "pid");
  ASSERT_GT(pid, 0);
  (*session)->take_feeders();
  auto [sender, receiver] = LiveResultChannel::make();
  // The session moves into the thread, which finishes it and then signals through the sender. The
  // engine ignores the end of its input, so the signal can come only after the 300 ms limit and
  // the kill, well within the 10 s allowed.
  std::thread finisher(finish_live_session_thread, std::move(*session), std::move(sender));
  EXPECT_EQ(receiver.wait_for(10s), LiveResultChannel::Outcome::Signalled);
  finisher.join();
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Live helper did not finish in time; stopping it"), 1U);
  EXPECT_FALSE(platform::process_exists(pid));  // killed and reaped
}

TEST(LiveSession, ReleasingAnUnfinishedSessionEndsItsEngine) {
  TempDir dir;
  auto session =
      start_live_session(dir.path(), fake({"ignore-eof", "--pid", (dir / "pid").string()}), false, {}, nullptr);
  ASSERT_TRUE(session) << session.error();
  const int pid = read_pid(dir / "pid");
  ASSERT_GT(pid, 0);
  // Neither finish nor take_feeders was called, so the destructor alone has to end the engine. The
  // check that follows does not poll: the process must be gone by the time reset returns.
  session->reset();
  EXPECT_FALSE(platform::process_exists(pid));
}

}  // namespace
}  // namespace kivo::live
