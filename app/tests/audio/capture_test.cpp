#include "audio/capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "../live/recording_feeder.h"
#include "live/tap.h"
#include "platform/fake/fake_audio.h"
#include "storage/recording.h"
#include "support/test_support.h"
#include "util/log.h"
#include "wav_read.h"

namespace kivo::audio {

void PrintTo(const TrackGap& g, std::ostream* o) {
  *o << "{" << (g.track == Track::System ? "System" : "Mic") << ", " << gap_cause_name(g.cause) << ", '" << g.detail
     << "', " << g.start_seconds << ", ";
  if (g.end_seconds) {
    *o << *g.end_seconds << "}";
  } else {
    *o << "open}";
  }
}

namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::fake::FakeAudioSystem;
using platform::fake::FakeEndpointScript;
using platform::fake::FakeFailure;
using platform::fake::FakePacket;
using testing::read_wav;
constexpr const char* kTarget = "kivo_lib::audio::capture";

// The same gaps in any order of their beginning, each edge within a frame of the slowest track.
::testing::AssertionResult same_gaps(std::vector<TrackGap> got, std::vector<TrackGap> want) {
  auto order = [](std::vector<TrackGap>& gaps) {
    std::ranges::sort(gaps, [](const TrackGap& a, const TrackGap& b) {
      return std::pair(a.track, a.start_seconds) < std::pair(b.track, b.start_seconds);
    });
  };
  order(got);
  order(want);
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    same = g.track == w.track && g.cause == w.cause && g.detail == w.detail &&
           std::abs(g.start_seconds - w.start_seconds) < 1e-4 &&
           g.end_seconds.has_value() == w.end_seconds.has_value() &&
           std::abs(g.end_seconds.value_or(0) - w.end_seconds.value_or(0)) < 1e-4;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(got) << " where " << ::testing::PrintToString(want)
                                       << " was wanted";
}

FakeEndpointScript endpoint(std::string id, AudioDirection dir, platform::AudioFormat fmt,
                            std::chrono::nanoseconds end = 1s) {
  FakeEndpointScript s;
  s.info = {id, id + " description", dir};
  s.format = fmt;
  s.end = end;
  return s;
}

// Packets of `frames` frames every `every`, from 0 on, all of one value.
std::vector<FakePacket> packets(std::size_t count, std::uint32_t frames, std::chrono::nanoseconds every, float value) {
  std::vector<FakePacket> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({every * static_cast<long>(i), frames, false, value, {}});
  return out;
}

struct Rig {
  kivo::testing::TempDir dir;
  std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
  FakeEndpointScript speaker = endpoint("speaker", AudioDirection::Output, {48000, 2});
  FakeEndpointScript mic = endpoint("mic", AudioDirection::Input, {48000, 2});

  std::unique_ptr<AudioCapture> make(std::optional<std::string> sys = {}, std::optional<std::string> mic_id = {},
                                     CaptureTiming timing = {}) {
    audio->add_endpoint(speaker);
    audio->add_endpoint(mic);
    audio->set_defaults("speaker", "mic");
    return std::make_unique<AudioCapture>(dir / kSystemWavFile, dir / kMicWavFile, sys, mic_id, audio, timing);
  }
  // Runs the capture until both scripts are played out, then stops it.
  std::expected<void, AudioError> record(AudioCapture& capture) {
    if (auto r = capture.start(); !r) return r;
    EXPECT_TRUE(audio->wait_until_streams_done(2, 60s));
    return capture.stop();
  }
};

TEST(AudioCapture, SilentDevicesAreFilledToTheElapsedTimeOnBothTracks) {
  Rig rig;
  rig.mic.packets = packets(1, 480, 0ms, 0.5f);
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  auto sys = read_wav(rig.dir / kSystemWavFile);
  ASSERT_TRUE(sys.ok);
  EXPECT_EQ(sys.frames, 48000u);  // floor(1.0 s × 48000)
  EXPECT_TRUE(std::all_of(sys.samples.begin(), sys.samples.end(), [](float s) { return s == 0.0f; }));
  // A microphone that goes quiet keeps its track on the clock, as the output does.
  auto mic = read_wav(rig.dir / kMicWavFile);
  ASSERT_EQ(mic.frames, 48000u);
  EXPECT_TRUE(std::all_of(mic.samples.begin(), mic.samples.begin() + 960, [](float s) { return s == 0.5f; }));
  EXPECT_TRUE(std::all_of(mic.samples.begin() + 960, mic.samples.end(), [](float s) { return s == 0.0f; }));
}

TEST(AudioCapture, GapFillFollowsThePacketsOnlyAfterTheLoopbackFellSilent) {
  Rig rig;
  rig.speaker.packets = packets(50, 480, 10ms, 0.5f);  // 0.5 s of sound, then silence
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  auto sys = read_wav(rig.dir / kSystemWavFile);
  ASSERT_EQ(sys.frames, 48000u);
  EXPECT_TRUE(std::all_of(sys.samples.begin(), sys.samples.begin() + 48000, [](float s) { return s == 0.5f; }));
  EXPECT_TRUE(std::all_of(sys.samples.begin() + 48000, sys.samples.end(), [](float s) { return s == 0.0f; }));
}

// Where a track first holds `value`, in frames; -1 when it never does.
std::int64_t first_frame_of(const testing::Wav& w, float value) {
  for (std::size_t i = 0; i < w.samples.size(); ++i) {
    if (w.samples[i] == value) return static_cast<std::int64_t>(i / static_cast<std::size_t>(w.channels));
  }
  return -1;
}

TEST(AudioCapture, BothTracksBeginWhereTheLaterOfTheirStreamsIsUpWhateverTheirStreamsTimes) {
  // A click captured 500 ms after the start on both devices, whose streams come up at different
  // moments and deliver with different delays. The call begins once both streams are up, so
  // neither track begins with silence for the time a stream took to open: the click sits as far
  // into both files as it was captured after the later stream was up.
  struct Case {
    const char* name;
    std::chrono::milliseconds sys_opens, sys_latency, mic_opens, mic_latency;
    bool timing;
  };
  const Case cases[] = {
      {"the microphone comes up late", 0ms, 10ms, 140ms, 30ms, true},
      {"the output comes up late", 90ms, 20ms, 10ms, 5ms, true},
      {"frames from before the start are left out", 0ms, 25ms, 0ms, 0ms, true},
      {"without timing the stream's start counts", 0ms, 0ms, 140ms, 0ms, false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
    auto script = [](FakeEndpointScript& s, std::chrono::milliseconds opens, std::chrono::milliseconds latency,
                     bool timing) {
      const std::uint32_t frames = s.format.rate / 100;
      // Packets of 10 ms from the moment the stream is up, the first one holding what was
      // captured from `opens` on; the one captured at 500 ms is the click.
      for (auto t = opens; t < 900ms; t += 10ms) {
        s.packets.push_back({t + latency, frames, false, t == 500ms ? 1.0f : 0.25f, {}});
      }
      s.opens_at = opens;
      s.latency = latency;
      s.timing = timing;
      s.end = 1500ms;
    };
    script(rig.speaker, c.sys_opens, c.sys_latency, c.timing);
    script(rig.mic, c.mic_opens, c.mic_latency, c.timing);
    auto capture = rig.make();
    ASSERT_TRUE(rig.record(*capture)) << c.name;
    auto sys = read_wav(rig.dir / kSystemWavFile);
    auto mic = read_wav(rig.dir / kMicWavFile);
    const auto origin = std::max(c.sys_opens, c.mic_opens).count();
    if (c.timing) {
      EXPECT_EQ(first_frame_of(sys, 1.0f), (500 - origin) * 48) << c.name;
      EXPECT_EQ(first_frame_of(mic, 1.0f), (500 - origin) * 16) << c.name;
    } else {
      // The stream's own start is the best guess: the packets delivered late follow it.
      EXPECT_EQ(first_frame_of(mic, 1.0f), (500 - origin - c.mic_latency.count()) * 16) << c.name;
    }
    // No track begins with silence: sound is there from the call's first frame.
    EXPECT_EQ(first_frame_of(sys, 0.25f), 0) << c.name;
    EXPECT_EQ(first_frame_of(mic, 0.25f), 0) << c.name;
    // After the last packet both are filled to the stop.
    EXPECT_EQ(sys.frames, static_cast<std::size_t>((1500 - origin) * 48)) << c.name;
    EXPECT_EQ(mic.frames, static_cast<std::size_t>((1500 - origin) * 16)) << c.name;
  }
}

TEST(AudioCapture, AStreamWhoseFirstPacketsAreHeldUpBeginsWhereThoseThatCameInTimeShow) {
  // Captured from 100 ms on, a click at 500 ms; what was captured before 300 ms is handed over
  // at 300 ms, the rest at once, and the server's word on each packet's capture time is no
  // better than when it arrived.
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  for (auto* s : {&rig.speaker, &rig.mic}) {
    const std::uint32_t frames = s->format.rate / 100;
    for (auto t = 100ms; t < 900ms; t += 10ms) {
      const auto delivered = std::max<std::chrono::nanoseconds>(t, 300ms);
      s->packets.push_back({delivered, frames, false, t == 500ms ? 1.0f : 0.25f, {}});
      s->captured_at.push_back(delivered);
    }
    s->opens_at = 100ms;
    s->end = 1500ms;
  }
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  auto sys = read_wav(rig.dir / kSystemWavFile);
  auto mic = read_wav(rig.dir / kMicWavFile);
  // The call begins at 100 ms, where both streams are up.
  EXPECT_EQ(first_frame_of(sys, 0.25f), 0);
  EXPECT_EQ(first_frame_of(sys, 1.0f), 19200);
  EXPECT_EQ(first_frame_of(mic, 0.25f), 0);
  EXPECT_EQ(first_frame_of(mic, 1.0f), 6400);
  EXPECT_EQ(sys.frames, 67200u);
  EXPECT_EQ(mic.frames, 22400u);
}

// Every frame where a track holds `value`, in frames from its start (the first channel).
std::vector<std::int64_t> frames_of(const testing::Wav& w, float value) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < w.samples.size(); i += static_cast<std::size_t>(w.channels)) {
    if (w.samples[i] == value) out.push_back(static_cast<std::int64_t>(i / static_cast<std::size_t>(w.channels)));
  }
  return out;
}

// A stream of 10 ms packets captured from `from` to `to`, with a one-frame click at the start of
// every whole second; each is handed over when `delivered` says, and the server's report of its
// capture time is off by up to 40 ms after the first, as on a busy machine.
void click_train(FakeEndpointScript& s, std::chrono::milliseconds from, std::chrono::milliseconds to,
                 const std::function<std::chrono::milliseconds(std::chrono::milliseconds)>& delivered) {
  const std::uint32_t frames = s.format.rate / 100;
  for (auto t = from; t < to; t += 10ms) {
    FakePacket p{delivered(t), frames, false, 0.25f, {}};
    if (t.count() % 1000 == 0) {
      p.samples.assign(std::size_t{frames} * s.format.channels, 0.25f);
      std::fill_n(p.samples.begin(), s.format.channels, 1.0f);
    }
    s.packets.push_back(std::move(p));
    const auto i = static_cast<long>(s.captured_at.size());
    s.captured_at.push_back(t + (t == from ? 0ms : std::chrono::milliseconds((i * 37) % 81 - 40)));
  }
}

TEST(AudioCapture, EveryDeliveredFrameKeepsItsPlaceWhenTheServerHandsSoundOverLateAndInBursts) {
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  rig.speaker.end = rig.mic.end = 7s;
  // Handed over in bursts every quarter second, with two stalls: the sound of 1.0 to 2.0 s comes
  // at 2.0 s (a whole second late), that of 3.2 to 3.9 s at 3.9 s.
  auto bursts = [](std::chrono::milliseconds t) {
    if (t >= 1000ms && t < 2000ms) return 2000ms;
    if (t >= 3200ms && t < 3900ms) return 3900ms;
    return (t / 250ms + 1) * 250ms;
  };
  click_train(rig.speaker, 0ms, 6000ms, bursts);
  click_train(rig.mic, 0ms, 6000ms, bursts);
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  auto sys = read_wav(rig.dir / kSystemWavFile);
  auto mic = read_wav(rig.dir / kMicWavFile);
  // Every click where it was captured, and all of the sound around it.
  EXPECT_EQ(frames_of(sys, 1.0f), (std::vector<std::int64_t>{0, 48000, 96000, 144000, 192000, 240000}));
  EXPECT_EQ(frames_of(mic, 1.0f), (std::vector<std::int64_t>{0, 16000, 32000, 48000, 64000, 80000}));
  EXPECT_EQ(frames_of(sys, 0.25f).size() + 6, 288000u);
  EXPECT_EQ(frames_of(mic, 0.25f).size() + 6, 96000u);
  // The rest, up to the end of the recording, is silence.
  EXPECT_EQ(sys.frames, 336000u);
  EXPECT_EQ(mic.frames, 112000u);
}

// A stream of 10 ms packets from `from` to `to` whose frames are numbered: each sample is its
// frame's number from 1 on. The server hands them over as a loaded machine does, in bunches
// every quarter second, and through the ten seconds of work in every twenty held up for 1.25 s
// (nearly the hold-off) every three seconds; what it says of when each packet was captured is
// what a busy pipewire-pulse says: that its frames are fresh, 10 to 25 ms old (now and then
// 180 ms), however late they really are.
void numbered_on_a_loaded_machine(FakeEndpointScript& s, std::chrono::milliseconds to) {
  const std::uint32_t frames = s.format.rate / 100;
  auto delivered = [](std::chrono::milliseconds t) {
    const auto in_twenty = t % 20000ms;
    if (in_twenty < 10000ms) {
      const auto stall = in_twenty % 3000ms;
      if (stall >= 1600ms) return t - stall + 3030ms;
    }
    return (t / 250ms + 1) * 250ms + 30ms;
  };
  std::uint32_t number = 1;
  for (auto t = 0ms; t < to; t += 10ms) {
    FakePacket p{delivered(t), frames, false, 0.0f, {}};
    for (std::uint32_t f = 0; f < frames; ++f, ++number) p.samples.insert(p.samples.end(), s.format.channels, number);
    const auto i = static_cast<long>(s.packets.size());
    const auto age = i % 7 == 3 ? 180ms : std::chrono::milliseconds(10 + (i * 11) % 16);
    s.captured_at.push_back(i == 0 ? 0ms
                                   : std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(p.at) - age));
    s.packets.push_back(std::move(p));
  }
}

TEST(AudioCapture, AStreamThatDeliversEveryFrameLateAndInBurstsIsItsFramesInOrderWithNoSilencePutIn) {
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  constexpr auto kSound = 61000ms;
  for (auto* s : {&rig.speaker, &rig.mic}) {
    numbered_on_a_loaded_machine(*s, kSound);
    s->end = s->packets.back().at;  // the stop comes with the last of the sound
    s->max_speed = 40;
  }
  CaptureTiming timing;
  timing.writer_period = 20ms;
  // The virtual clock runs on however long a busy machine keeps the writer from its turn: the
  // rings hold the whole call, so what is tested is where the frames go, not how fast.
  timing.ring_seconds = 70;
  auto capture = rig.make({}, {}, timing);
  ASSERT_TRUE(rig.record(*capture));
  for (const auto& [file, rate] : {std::pair{kSystemWavFile, 48000}, std::pair{kMicWavFile, 16000}}) {
    auto w = read_wav(rig.dir / file);
    const auto ch = static_cast<std::size_t>(w.channels);
    const auto sound = static_cast<std::size_t>(kSound.count()) * static_cast<std::size_t>(rate) / 1000;
    ASSERT_GE(w.frames, sound) << file;
    // From the first frame on, back to back: every frame delivered, once, in order.
    for (std::size_t f = 0; f < sound; ++f) {
      for (std::size_t c = 0; c < ch; ++c)
        ASSERT_EQ(w.samples[f * ch + c], static_cast<float>(f + 1)) << file << " frame " << f;
    }
    // The stop came while the last of it was handed over: nothing but a moment of silence after it.
    EXPECT_LE(w.frames - sound, static_cast<std::size_t>(rate) * 2 / 5) << file;
  }
  EXPECT_EQ(capture->system_filled_frames(), read_wav(rig.dir / kSystemWavFile).frames - 61u * 48000);
  EXPECT_EQ(capture->mic_filled_frames(), read_wav(rig.dir / kMicWavFile).frames - 61u * 16000);
}

TEST(AudioCapture, ADeviceThatStopsDeliveringIsSilenceUntilTheServerPlacesItsNextPacket) {
  // Sound from 0 to 1 s, nothing at all (a source gone quiet, or suspended) until 3.5 s, then
  // sound again to 4.5 s: its clicks at 0 s and 4 s stay where they were captured.
  for (bool suspended : {false, true}) {
    Rig rig;
    rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
    rig.speaker.end = rig.mic.end = 5s;
    auto at_once = [](std::chrono::milliseconds t) { return t + 10ms; };
    for (auto* s : {&rig.speaker, &rig.mic}) {
      click_train(*s, 0ms, 1000ms, at_once);
      click_train(*s, 3500ms, 4500ms, at_once);
      if (suspended) s->suspended = {{1000ms, 3500ms}};
    }
    auto capture = rig.make();
    ASSERT_TRUE(rig.record(*capture));
    auto sys = read_wav(rig.dir / kSystemWavFile);
    auto mic = read_wav(rig.dir / kMicWavFile);
    EXPECT_EQ(frames_of(sys, 1.0f), (std::vector<std::int64_t>{0, 192000})) << "suspended " << suspended;
    EXPECT_EQ(frames_of(mic, 1.0f), (std::vector<std::int64_t>{0, 64000})) << "suspended " << suspended;
    ASSERT_EQ(sys.frames, 240000u);
    ASSERT_EQ(mic.frames, 80000u);
    for (std::size_t f = 48000; f < 168000; ++f) ASSERT_EQ(sys.samples[f * 2], 0.0f) << f;
    EXPECT_EQ(sys.samples[168000 * 2], 0.25f);
  }
}

TEST(AudioCapture, WhileADeviceDeliversNothingItsTrackKeepsUpWithTheClock) {
  // Sound to 1 s, then nothing to the end of the script, where the clock stands still: how far
  // the track has got meanwhile, read from its work file before the capture stops.
  struct Case {
    const char* name;
    std::chrono::milliseconds end;
    bool suspended;
    std::size_t frames;
    std::chrono::milliseconds late_most;
  };
  const Case cases[] = {
      {"a short lull may still be sound on its way", 2000ms, false, 48000, 10000ms},
      {"sound that may still come late finds its place free", 4000ms, false, 48000, 10000ms},
      {"past the hold-off the silence follows the clock as far behind as sound may come late", 4000ms, false, 96000,
       2000ms},
      {"a suspended device is silence up to a hold-off before the present (a device being taken away pauses "
       "its stream while its last sound may still come)",
       4000ms, true, 120000, 10000ms},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.speaker.end = rig.mic.end = c.end;
    rig.speaker.packets = packets(100, 480, 10ms, 0.5f);
    rig.mic.packets = packets(100, 480, 10ms, 0.5f);
    if (c.suspended) rig.speaker.suspended = rig.mic.suspended = {{1000ms, c.end + 1s}};
    CaptureTiming timing;
    timing.writer_period = 5ms;
    timing.late_most = c.late_most;
    auto made = rig.make({}, {}, timing);
    AudioCapture& capture = *made;
    ASSERT_TRUE(capture.start()) << c.name;
    ASSERT_TRUE(rig.audio->wait_until_streams_done(2, 60s)) << c.name;
    EXPECT_TRUE(kivo::testing::eventually(
        [&] {
          return read_wav(rig.dir / kSystemWavFile).frames == c.frames &&
                 read_wav(rig.dir / kMicWavFile).frames == c.frames;
        },
        10s))
        << c.name << ": " << read_wav(rig.dir / kSystemWavFile).frames;
    std::this_thread::sleep_for(50ms);  // many polls of the standing clock: nothing more
    EXPECT_EQ(read_wav(rig.dir / kSystemWavFile).frames, c.frames) << c.name;
    ASSERT_TRUE(capture.stop()) << c.name;
    // The recording's length is the clock's.
    const auto whole = static_cast<std::size_t>(c.end.count() * 48);
    EXPECT_EQ(read_wav(rig.dir / kSystemWavFile).frames, whole) << c.name;
    EXPECT_EQ(read_wav(rig.dir / kMicWavFile).frames, whole) << c.name;
  }
}

// Packets of `frames` frames captured from `from` to `to` by a device that counts `speed` times
// as many frames as the clock's seconds hold, with a click of four frames at every whole second
// of the clock; the server's word on when each was captured is exact. `delivered` says when each
// is handed over, or that the server lost it, which it tells with the next packet it delivers.
void exact_clicks(FakeEndpointScript& s, std::chrono::milliseconds from, std::chrono::milliseconds to, double speed,
                  std::uint32_t frames,
                  const std::function<std::optional<std::chrono::nanoseconds>(std::chrono::nanoseconds)>& delivered) {
  const double rate = s.format.rate * speed;
  const auto first = static_cast<std::uint64_t>(std::llround(from.count() / 1000.0 * rate / frames));
  std::uint32_t lost = 0;
  for (std::uint64_t i = first;; ++i) {
    const std::uint64_t begin = i * frames;
    const auto captured = std::chrono::nanoseconds(std::llround(static_cast<double>(begin) / rate * 1e9));
    if (captured >= to) break;
    const auto when = delivered(captured);
    if (!when) {
      lost += frames;
      continue;
    }
    FakePacket p{*when, frames, false, 0.25f, {}};
    p.samples.assign(std::size_t{frames} * s.format.channels, 0.25f);
    for (std::uint64_t f = begin; f < begin + frames; ++f) {
      const double second = std::floor(static_cast<double>(f) / rate);
      if (static_cast<std::int64_t>(f) - std::llround(second * rate) < 4) {
        std::fill_n(p.samples.begin() + static_cast<long>((f - begin) * s.format.channels), s.format.channels, 1.0f);
      }
    }
    p.lost = std::exchange(lost, 0);
    s.packets.push_back(std::move(p));
    s.captured_at.push_back(captured);
  }
}

// Where each click of a track begins, in frames (the first channel).
std::vector<std::int64_t> clicks_of(const testing::Wav& w) {
  std::vector<std::int64_t> out;
  float before = 0.0f;
  for (std::size_t i = 0; i < w.samples.size(); i += static_cast<std::size_t>(w.channels)) {
    if (w.samples[i] == 1.0f && before != 1.0f) out.push_back(static_cast<std::int64_t>(i / w.channels));
    before = w.samples[i];
  }
  return out;
}

std::vector<std::int64_t> seconds_of(std::initializer_list<int> seconds, std::int64_t rate) {
  std::vector<std::int64_t> out;
  for (int s : seconds) out.push_back(s * rate);
  return out;
}

TEST(AudioCapture, FramesTheServerLostAreSilenceOfTheirLengthSoWhatFollowsKeepsItsPlace) {
  // The capture thread is held up from 1.9 to 2.3 s; the server cannot hold all of it meanwhile
  // and loses what was captured from 2.10 to 2.15 s, which it says.
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  rig.speaker.end = rig.mic.end = 5s;
  auto held_up = [](std::chrono::nanoseconds t) -> std::optional<std::chrono::nanoseconds> {
    if (t >= 2100ms && t < 2150ms) return std::nullopt;
    if (t >= 1900ms && t < 2300ms) return 2300ms;
    return t + 10ms;
  };
  for (auto* s : {&rig.speaker, &rig.mic}) exact_clicks(*s, 0ms, 4500ms, 1.0, s->format.rate / 100, held_up);
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  for (const auto& [file, rate] : {std::pair{kSystemWavFile, 48000}, std::pair{kMicWavFile, 16000}}) {
    auto w = read_wav(rig.dir / file);
    EXPECT_EQ(clicks_of(w), seconds_of({0, 1, 2, 3, 4}, rate)) << file;
    EXPECT_EQ(w.frames, 5u * rate) << file;
    const auto ch = static_cast<std::size_t>(w.channels);
    for (std::size_t f = 0; f < 4 * static_cast<std::size_t>(rate) + rate / 2; ++f) {
      const bool lost = f >= 2100u * rate / 1000 && f < 2150u * rate / 1000;
      ASSERT_EQ(w.samples[f * ch] == 0.0f, lost) << file << " frame " << f;
    }
  }
  // The silence put in: the lost 50 ms, and the quiet half second at the end.
  EXPECT_EQ(capture->system_filled_frames(), 48000u * 55 / 100);
  EXPECT_EQ(capture->mic_filled_frames(), 16000u * 55 / 100);
}

TEST(AudioCapture, SoundHeldUpPastTheHoldOffIsAllKeptInItsPlaceAndTheTrackHasItsLength) {
  // The server delivers nothing from 1.0 to 3.2 s, then all of it at once, with its exact word
  // on when it was captured. The track waited for it without putting silence in its place:
  // every frame is there, each where it was captured, and the stall is told as a gap of no
  // length (nothing was lost).
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  rig.speaker.end = rig.mic.end = 6s;
  auto stalls = [](std::chrono::nanoseconds t) -> std::optional<std::chrono::nanoseconds> {
    return t >= 1000ms && t < 3200ms ? 3200ms : t + 10ms;
  };
  for (auto* s : {&rig.speaker, &rig.mic}) exact_clicks(*s, 0ms, 5900ms, 1.0, s->format.rate / 100, stalls);
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  for (const auto& [file, rate] : {std::pair{kSystemWavFile, 48000}, std::pair{kMicWavFile, 16000}}) {
    auto w = read_wav(rig.dir / file);
    EXPECT_EQ(clicks_of(w), seconds_of({0, 1, 2, 3, 4, 5}, rate)) << file;
    EXPECT_EQ(w.frames, 6u * rate) << file;
    const auto ch = static_cast<std::size_t>(w.channels);
    for (std::size_t f = 0; f < 5900u * rate / 1000; ++f) ASSERT_NE(w.samples[f * ch], 0.0f) << file << f;
  }
  for (const auto& gap : capture->gaps()) {
    if (gap.cause != GapCause::ServerStalled) continue;
    EXPECT_EQ(gap.start_seconds, 1.0);
    EXPECT_EQ(gap.end_seconds, 1.0);
  }
  EXPECT_EQ(std::ranges::count(capture->gaps(), GapCause::ServerStalled, &TrackGap::cause), 2);
}

TEST(AudioCapture, ADeviceOnAClockOfItsOwnKeepsPaceWithTheOtherTrackByFramesSpreadOut) {
  // The microphone counts half a percent more (or fewer) frames a second than the clock has,
  // the output exactly as many: its clicks must stay where the output's are, with no step
  // between two of them that anyone could hear as a jump.
  for (double speed : {1.005, 0.995}) {
    Rig rig;
    rig.speaker.end = rig.mic.end = 9500ms;  // the rings hold ten seconds
    auto at_once = [](std::chrono::nanoseconds t) -> std::optional<std::chrono::nanoseconds> { return t + 10ms; };
    exact_clicks(rig.speaker, 0ms, 9300ms, 1.0, 240, at_once);
    exact_clicks(rig.mic, 0ms, 9300ms, speed, 240, at_once);
    CaptureTiming timing;
    timing.rate_check = 500ms;  // a device this far off is found within seconds
    auto capture = rig.make({}, {}, timing);
    ASSERT_TRUE(rig.record(*capture));
    auto sys = read_wav(rig.dir / kSystemWavFile);
    auto mic = read_wav(rig.dir / kMicWavFile);
    EXPECT_EQ(clicks_of(sys), seconds_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 48000)) << speed;
    const auto clicks = clicks_of(mic);
    ASSERT_EQ(clicks.size(), 10u) << speed;
    for (std::size_t k = 1; k < clicks.size(); ++k) {
      // A hundredth of a second a second at most: frames spread out, never a jump.
      EXPECT_LE(std::abs(clicks[k] - clicks[k - 1] - 48000), 480) << speed << " click " << k;
      // Back in place within a few seconds, and kept there.
      if (k >= 5) {
        EXPECT_LE(std::abs(clicks[k] - static_cast<std::int64_t>(k) * 48000), 96) << speed << " click " << k;
      }
    }
    EXPECT_EQ(mic.frames, sys.frames) << speed;
    EXPECT_EQ(sys.frames, 456000u) << speed;
  }
}

// Taps whose microphone tap tells the capture to stop once its track holds `frames` frames.
struct StopTaps final : TrackTaps {
  struct Tap final : TrackTap {
    AudioCapture* capture;
    std::size_t left;
    Tap(AudioCapture* c, std::size_t samples) : capture(c), left(samples) {}
    void push(std::span<const float> samples) override {
      left -= std::min(left, samples.size());
      if (left == 0) capture->request_stop();
    }
  };
  AudioCapture* capture = nullptr;
  std::size_t frames = 0;
  std::unique_ptr<TrackTap> open(std::string_view name, platform::AudioFormat format) override {
    if (name != "mic") return nullptr;
    return std::make_unique<Tap>(capture, frames * format.channels);
  }
  void close() override {}
};

TEST(AudioCapture, TheSoundCapturedUpToTheStopEndsTheTrackThoughTheServerHandsItOverLater) {
  // The microphone's sound reaches the capture 200 ms after it was captured; the capture is
  // told to stop once its track holds a second. Everything captured up to that moment is the
  // end of the call and in the track: none of its end is silence.
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1}, 5s);
  for (auto t = 0ms; t < 3000ms; t += 10ms) rig.mic.packets.push_back({t + 200ms, 160, false, 0.25f, {}});
  rig.mic.latency = 200ms;
  auto capture = rig.make();
  auto taps = std::make_unique<StopTaps>();
  taps->capture = capture.get();
  taps->frames = 16000;
  capture->set_taps(std::move(taps));
  ASSERT_TRUE(rig.record(*capture));
  auto mic = read_wav(rig.dir / kMicWavFile);
  // Stopped about 1.2 s in, when the sound of the first second had reached the capture.
  EXPECT_GE(mic.frames, 19000u);
  EXPECT_LE(mic.frames, 19400u);
  EXPECT_EQ(std::count(mic.samples.begin(), mic.samples.end(), 0.25f), static_cast<long>(mic.frames));
}

TEST(AudioCapture, SilentAndPausedPacketsBecomeZerosOfTheirLength) {
  for (bool paused : {false, true}) {
    Rig rig;
    rig.mic.packets = packets(4, 480, 10ms, 0.25f);
    rig.mic.packets[2].silent = true;
    auto capture = rig.make();
    capture->set_paused(paused);
    ASSERT_TRUE(rig.record(*capture));
    auto mic = read_wav(rig.dir / kMicWavFile);
    ASSERT_EQ(mic.frames, 48000u) << "paused " << paused;  // the quiet rest is filled
    for (std::size_t i = 0; i < mic.samples.size(); ++i) {
      const bool zero = paused || (i >= 2 * 960 && i < 3 * 960) || i >= 4 * 960;
      ASSERT_EQ(mic.samples[i], zero ? 0.0f : 0.25f) << "sample " << i << " paused " << paused;
    }
  }
}

TEST(AudioCapture, AStreamThatFailsIsAGapLoggedAtOnceAndTheTrackGoesOnFromItsDevice) {
  // The microphone's stream fails at its fourth packet (30 ms) and opens again at once; what the
  // failed stream had not delivered is lost, the rest keeps its place.
  struct Case {
    FakeFailure failure;
    std::string logged;
    double from, to;  // the gap: where the track's sound ends and where it begins again
    bool hole;        // the fourth packet is lost with it
  };
  const Case cases[] = {
      // Asked for the next packet's size once the third is done: nothing of the fourth was lost.
      {FakeFailure::NextPacketFrames, "GetNextPacketSize: Entity killed (0x0000000C)", 0.03, 0.03, false},
      {FakeFailure::GetPacket, "GetBuffer: Entity killed (0x0000000C)", 0.03, 0.04, true},
      {FakeFailure::ReleasePacket, "ReleaseBuffer: Entity killed (0x0000000C)", 0.04, 0.04, false},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    Rig rig;
    rig.mic.packets = packets(10, 480, 10ms, 0.25f);
    rig.mic.failure = c.failure;
    rig.mic.fail_at_packet = 3;
    auto capture = rig.make();
    ASSERT_TRUE(rig.record(*capture)) << c.logged;
    EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Mic track lost 'mic description': " + c.logged)) << c.logged;
    EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Mic track records again from 'mic description'"));
    EXPECT_TRUE(capture->faults().empty()) << c.logged;
    // The gap is where the track holds no sound of its stream: from the end of what the failed
    // stream delivered to the new stream's first frame. The scripts end before the stop, and
    // what they never delivered is a gap too.
    EXPECT_TRUE(same_gaps(capture->gaps(), {{Track::Mic, GapCause::DeviceLost, "mic description", c.from, c.to},
                                            {Track::Mic, GapCause::NotDelivered, "", 0.1, 1.0},
                                            {Track::System, GapCause::NotDelivered, "", 0.0, 1.0}}))
        << c.logged;
    auto mic = read_wav(rig.dir / kMicWavFile);
    ASSERT_EQ(mic.frames, 48000u) << c.logged;
    for (std::size_t f = 0; f < mic.frames; ++f) {
      const bool sound = f < 4800 && !(c.hole && f >= 1440 && f < 1920);
      ASSERT_EQ(mic.samples[f * 2], sound ? 0.25f : 0.0f) << c.logged << " frame " << f;
    }
    EXPECT_EQ(read_wav(rig.dir / kSystemWavFile).frames, 48000u);
  }
}

// Stretches of one value on a track's first channel, in frames; a click (1.0) counts as the
// sound around it.
struct Stretch {
  float value;
  std::int64_t from, to;
  friend bool operator==(const Stretch&, const Stretch&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Stretch& r) {
    return o << "{" << r.value << ", " << r.from << ".." << r.to << "}";
  }
};

std::vector<Stretch> stretches_of(const testing::Wav& w) {
  std::vector<Stretch> out;
  const auto ch = static_cast<std::size_t>(w.channels);
  for (std::size_t f = 0; f < w.frames; ++f) {
    float v = w.samples[f * ch];
    if (v == 1.0f) v = !out.empty() ? out.back().value : f + 1 < w.frames ? w.samples[(f + 1) * ch] : v;
    const auto at = static_cast<std::int64_t>(f);
    if (out.empty() || out.back().value != v) {
      out.push_back({v, at, at + 1});
    } else {
      out.back().to = at + 1;
    }
  }
  return out;
}

// The same stretches, each edge within a frame: a time on the clock is a whole frame of the track
// give or take the rounding of its seconds.
::testing::AssertionResult same_stretches(const std::vector<Stretch>& got, const std::vector<Stretch>& want) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].value == want[i].value && std::abs(got[i].from - want[i].from) <= 1 &&
           std::abs(got[i].to - want[i].to) <= 1;
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(got) << " where " << ::testing::PrintToString(want)
                                       << " was wanted";
}

::testing::AssertionResult same_frames(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& want) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) same = std::abs(got[i] - want[i]) <= 1;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ::testing::PrintToString(got) << " where " << ::testing::PrintToString(want)
                                       << " was wanted";
}

// Sound of one value from `from` to `to` in 10 ms packets, each handed over as it is complete
// and its capture time told exactly; a one-frame click at every whole second.
void steady(FakeEndpointScript& s, std::chrono::milliseconds from, std::chrono::milliseconds to, float value) {
  const std::uint32_t frames = s.format.rate / 100;
  for (auto t = from; t < to; t += 10ms) {
    FakePacket p{t + 10ms, frames, false, value, {}};
    if (t.count() % 1000 == 0) {
      p.samples.assign(std::size_t{frames} * s.format.channels, value);
      std::fill_n(p.samples.begin(), s.format.channels, 1.0f);
    }
    s.packets.push_back(std::move(p));
  }
  s.latency = 10ms;
}

// Frames of a track at `rate` at `t`.
std::int64_t at(std::chrono::milliseconds t, std::int64_t rate) { return t.count() * rate / 1000; }

TEST(AudioCapture, ADeviceThatGoesAwayIsSilenceUntilItCanRecordAgainThenGoesOnInItsPlace) {
  // The microphone (16 kHz) goes away at 1.5 s; a headset is there all along. The clicks left
  // are where they were captured, and the track is the recording's length.
  constexpr auto kForever = 100s;
  struct Case {
    const char* name;
    std::optional<std::string> device;  // none follows the default
    std::chrono::milliseconds back;     // when the microphone is back
    bool headset_default;               // the server makes the headset default as it goes
    std::vector<Stretch> stretches;
    std::vector<std::int64_t> clicks;
    TrackGap gap;
  };
  const std::int64_t r = 16000;
  // The microphone back at 2.75 s: its sound from then on.
  const std::vector<Stretch> back_stretches{{0.25f, 0, at(1490ms, r)},
                                            {0.0f, at(1490ms, r), at(2760ms, r)},
                                            {0.25f, at(2760ms, r), at(4000ms, r)},
                                            {0.0f, at(4000ms, r), at(4500ms, r)}};
  const std::vector<std::int64_t> back_clicks{0, at(1000ms, r), at(3000ms, r)};
  // Each gap is where the track's silence is: from the end of the last packet before the
  // microphone went (captured up to 1.49 s) to the first after it was back (from 2.76 s).
  const TrackGap back_gap{Track::Mic, GapCause::DeviceLost, "mic description", 1.49, 2.76};
  const Case cases[] = {
      {"a named device is recorded again once it is back", "mic", 2700ms, true,
       // Tries at 1.5, 1.55, 1.65, 1.85, 2.25 and 2.75 s.
       back_stretches, back_clicks, back_gap},
      {"a named device is waited for and nothing else is recorded meanwhile",
       "mic",
       kForever,
       true,
       {{0.25f, 0, at(1490ms, r)}, {0.0f, at(1490ms, r), at(4500ms, r)}},
       {0, at(1000ms, r)},
       {Track::Mic, GapCause::DeviceLost, "mic description", 1.49, 4.5}},
      {"the default goes on with the device the server makes default",
       std::nullopt,
       kForever,
       true,
       {{0.25f, 0, at(1490ms, r)},
        {0.0f, at(1490ms, r), at(1510ms, r)},
        {0.75f, at(1510ms, r), at(4000ms, r)},
        {0.0f, at(4000ms, r), at(4500ms, r)}},
       {0, at(1000ms, r), at(2000ms, r), at(3000ms, r)},
       {Track::Mic, GapCause::DeviceLost, "mic description", 1.49, 1.51}},
      {"the default waits while the server has no default to give",
       std::nullopt,
       2700ms,
       false,
       back_stretches,
       back_clicks,
       {Track::Mic, GapCause::DeviceLost, "no microphone", 1.49, 2.76}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1}, 4500ms);
    rig.speaker.end = 4500ms;
    steady(rig.speaker, 0ms, 4000ms, 0.25f);
    steady(rig.mic, 0ms, 4000ms, 0.25f);
    rig.mic.absent = {{1500ms, c.back}};
    auto headset = endpoint("headset", AudioDirection::Input, {16000, 1}, 4500ms);
    steady(headset, 0ms, 4000ms, 0.75f);
    rig.audio->add_endpoint(headset);
    if (c.headset_default) rig.audio->change_default_at(1500ms, AudioDirection::Input, "headset");
    auto capture = rig.make({}, c.device);
    ASSERT_TRUE(rig.record(*capture)) << c.name;
    auto mic = read_wav(rig.dir / kMicWavFile);
    EXPECT_TRUE(same_stretches(stretches_of(mic), c.stretches)) << c.name;
    EXPECT_TRUE(same_frames(frames_of(mic, 1.0f), c.clicks)) << c.name;
    // The scripts end at 4 s, half a second before the stop: what they never delivered is a gap.
    std::vector<TrackGap> gaps{c.gap, {Track::System, GapCause::NotDelivered, "", 4.0, 4.5}};
    if (c.gap.end_seconds < 4.5) gaps.push_back({Track::Mic, GapCause::NotDelivered, "", 4.0, 4.5});
    EXPECT_TRUE(same_gaps(capture->gaps(), gaps)) << c.name;
    EXPECT_TRUE(capture->faults().empty()) << c.name;
    // The other track knows nothing of it.
    auto sys = read_wav(rig.dir / kSystemWavFile);
    EXPECT_TRUE(same_stretches(stretches_of(sys), (std::vector<Stretch>{{0.25f, 0, 192000}, {0.0f, 192000, 216000}})))
        << c.name;
  }
}

TEST(AudioCapture, BothTracksGoOnOnceASoundServerThatWentAwayIsBack) {
  // The server is gone from 1 s to 2 s: both tracks try at 1.0, 1.05, 1.15, 1.35, 1.75 and
  // 2.25 s, and record again from then on, each in its place.
  log::Capture logs;
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1}, 4500ms);
  rig.speaker.end = 4500ms;
  steady(rig.speaker, 0ms, 4000ms, 0.25f);
  steady(rig.mic, 0ms, 4000ms, 0.25f);
  rig.audio->set_server_down({{1000ms, 2000ms}});
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  for (const auto& [file, rate] : {std::pair{kSystemWavFile, 48000}, {kMicWavFile, 16000}}) {
    auto w = read_wav(rig.dir / file);
    EXPECT_TRUE(same_stretches(stretches_of(w), (std::vector<Stretch>{{0.25f, 0, at(990ms, rate)},
                                                                      {0.0f, at(990ms, rate), at(2260ms, rate)},
                                                                      {0.25f, at(2260ms, rate), at(4000ms, rate)},
                                                                      {0.0f, at(4000ms, rate), at(4500ms, rate)}})))
        << file;
    EXPECT_TRUE(same_frames(frames_of(w, 1.0f), (std::vector<std::int64_t>{0, at(3000ms, rate)}))) << file;
  }
  // From the end of the last packet before the server went to the first after it was back.
  EXPECT_TRUE(same_gaps(capture->gaps(), {{Track::System, GapCause::ServerLost, "", 0.99, 2.26},
                                          {Track::System, GapCause::NotDelivered, "", 4.0, 4.5},
                                          {Track::Mic, GapCause::ServerLost, "", 0.99, 2.26},
                                          {Track::Mic, GapCause::NotDelivered, "", 4.0, 4.5}}));
  EXPECT_TRUE(capture->faults().empty());
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "Mic track lost the sound server: GetNextPacketSize: Connection terminated (0x0000000B); "
                            "it goes on once the server is back"));
}

TEST(AudioCapture, TheDefaultIsFollowedFromTheMomentItChangesAndANamedDeviceStays) {
  // The default output becomes the headphones at 1.2 s (one channel where the speakers have two)
  // and the default input the headset at 2 s.
  for (bool named : {false, true}) {
    Rig rig;
    rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1}, 4500ms);
    rig.speaker.end = 4500ms;
    steady(rig.speaker, 0ms, 4000ms, 0.25f);
    steady(rig.mic, 0ms, 4000ms, 0.25f);
    auto headphones = endpoint("headphones", AudioDirection::Output, {48000, 1}, 4500ms);
    auto headset = endpoint("headset", AudioDirection::Input, {16000, 1}, 4500ms);
    steady(headphones, 0ms, 4000ms, 0.75f);
    steady(headset, 0ms, 4000ms, 0.75f);
    rig.audio->add_endpoint(headphones);
    rig.audio->add_endpoint(headset);
    rig.audio->change_default_at(1200ms, AudioDirection::Output, "headphones");
    rig.audio->change_default_at(2000ms, AudioDirection::Input, "headset");
    auto capture = named ? rig.make("speaker", "mic") : rig.make();
    ASSERT_TRUE(rig.record(*capture));
    auto sys = read_wav(rig.dir / kSystemWavFile);
    auto mic = read_wav(rig.dir / kMicWavFile);
    // The track's file keeps its format: the server converts.
    EXPECT_EQ(std::make_pair(sys.rate, sys.channels), std::make_pair(48000, 2));
    if (named) {
      EXPECT_TRUE(
          same_stretches(stretches_of(sys), (std::vector<Stretch>{{0.25f, 0, 192000}, {0.0f, 192000, 216000}})));
      EXPECT_TRUE(same_stretches(stretches_of(mic), (std::vector<Stretch>{{0.25f, 0, 64000}, {0.0f, 64000, 72000}})));
      // Only what the scripts never delivered before the stop.
      EXPECT_TRUE(same_gaps(capture->gaps(), {{Track::System, GapCause::NotDelivered, "", 4.0, 4.5},
                                              {Track::Mic, GapCause::NotDelivered, "", 4.0, 4.5}}));
      continue;
    }
    // What the old device had not handed over when the default changed is the short gap.
    EXPECT_TRUE(same_stretches(stretches_of(sys), (std::vector<Stretch>{{0.25f, 0, at(1200ms, 48000)},
                                                                        {0.0f, at(1200ms, 48000), at(1210ms, 48000)},
                                                                        {0.75f, at(1210ms, 48000), 192000},
                                                                        {0.0f, 192000, 216000}})));
    EXPECT_TRUE(same_frames(frames_of(sys, 1.0f), (std::vector<std::int64_t>{0, 48000, 96000, 144000})));
    EXPECT_EQ(sys.samples[at(2000ms, 48000) * 2 + 1], 1.0f) << "both channels of the headphones' click";
    EXPECT_TRUE(same_stretches(stretches_of(mic), (std::vector<Stretch>{{0.25f, 0, at(2000ms, 16000)},
                                                                        {0.0f, at(2000ms, 16000), at(2010ms, 16000)},
                                                                        {0.75f, at(2010ms, 16000), 64000},
                                                                        {0.0f, 64000, 72000}})));
    // A default switch is told as such, where the silence is.
    EXPECT_TRUE(same_gaps(capture->gaps(), {{Track::System, GapCause::DefaultChanged, "speaker description", 1.2, 1.21},
                                            {Track::System, GapCause::NotDelivered, "", 4.0, 4.5},
                                            {Track::Mic, GapCause::DefaultChanged, "mic description", 2.0, 2.01},
                                            {Track::Mic, GapCause::NotDelivered, "", 4.0, 4.5}}));
  }
}

TEST(AudioCapture, TheMicrophoneOnTheDefaultNeverFollowsItOntoAMonitorAndTakesTheNextMicrophone) {
  // The only microphone goes at 1.5 s and the server makes the speakers' monitor (which holds
  // the other party, 0.75) the default input; a headset comes at 3 s and is made default.
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1}, 4500ms);
  rig.speaker.end = 4500ms;
  steady(rig.speaker, 0ms, 4000ms, 0.75f);
  steady(rig.mic, 0ms, 4000ms, 0.25f);
  rig.mic.absent = {{1500ms, 100s}};
  auto monitor = endpoint("speaker.monitor", AudioDirection::Input, {16000, 1}, 4500ms);
  monitor.monitor = true;
  steady(monitor, 0ms, 4000ms, 0.75f);
  auto headset = endpoint("headset", AudioDirection::Input, {16000, 1}, 4500ms);
  headset.absent = {{0ms, 3000ms}};
  steady(headset, 0ms, 4000ms, 0.5f);
  rig.audio->add_endpoint(monitor);
  rig.audio->add_endpoint(headset);
  rig.audio->change_default_at(1500ms, AudioDirection::Input, "speaker.monitor");
  rig.audio->change_default_at(3000ms, AudioDirection::Input, "headset");
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  auto mic = read_wav(rig.dir / kMicWavFile);
  const std::int64_t r = 16000;
  EXPECT_TRUE(same_stretches(stretches_of(mic), (std::vector<Stretch>{{0.25f, 0, at(1490ms, r)},
                                                                      {0.0f, at(1490ms, r), at(3260ms, r)},
                                                                      {0.5f, at(3260ms, r), at(4000ms, r)},
                                                                      {0.0f, at(4000ms, r), at(4500ms, r)}})));
  auto gaps = capture->gaps();
  std::erase_if(gaps, [](const TrackGap& g) { return g.cause == GapCause::NotDelivered; });
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].track, Track::Mic);
  EXPECT_EQ(gaps[0].cause, GapCause::DeviceLost);
  EXPECT_EQ(gaps[0].detail, "no microphone");
  EXPECT_NEAR(gaps[0].start_seconds, 1.49, 1e-9);
  // Tried again at 1.5, 1.55, 1.65, 1.85, 2.25, 2.75 and 3.25 s.
  EXPECT_NEAR(gaps[0].end_seconds.value_or(0), 3.26, 1e-9);
}

TEST(AudioCapture, StreamsThatCannotOpenFailTheirTrackWithTheStepName) {
  struct Case {
    std::optional<platform::AudioOpenError> open;
    std::optional<platform::SystemError> start;
    std::string text;
  };
  const Case cases[] = {
      {platform::AudioOpenError{platform::AudioOpenStep::Activate, {"Connection refused", 6}},
       {},
       "Capture failed: Activate: Connection refused (0x00000006)"},
      {platform::AudioOpenError{platform::AudioOpenStep::Initialize, {"", 0x17}},
       {},
       "Capture failed: Initialize: 0x00000017"},
      {{}, platform::SystemError{"Bad state", 15}, "Capture failed: Start: Bad state (0x0000000F)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.speaker.open_error = c.open;
    rig.speaker.start_error = c.start;
    rig.mic.packets = packets(2, 480, 0ms, 0.5f);
    auto capture = rig.make();
    auto r = rig.record(*capture);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(read_wav(rig.dir / kMicWavFile).frames, 48000u);
  }
}

TEST(AudioCapture, EndpointsThatCannotBeFoundFailStartBeforeAnyThreadRuns) {
  struct Case {
    std::optional<std::string> sys;
    std::optional<std::string> mic;
    bool no_defaults;
    std::string text;
  };
  const Case cases[] = {
      {"gone", {}, false, "No audio device found: Device 'gone': No such entity (0x00000005)"},
      {{}, "speaker", false, "No audio device found: Device 'speaker': No such entity (0x00000005)"},
      {{}, {}, true, "No audio device found: EDataFlow(0) endpoint: No such entity (0x00000005)"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto capture = rig.make(c.sys, c.mic);
    if (c.no_defaults) rig.audio->set_defaults({}, {});
    auto r = capture->start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(rig.audio->streams_opened(), 0u);
    EXPECT_FALSE(capture->running());
    EXPECT_FALSE(std::filesystem::exists(rig.dir / kSystemWavFile));
  }
  Rig rig;
  auto capture = rig.make();
  rig.audio->set_defaults("speaker", {});
  EXPECT_EQ(capture->start().error().to_string(),
            "No audio device found: EDataFlow(1) endpoint: No such entity (0x00000005)");
}

TEST(AudioCapture, TracksOfDifferentFormatsKeepTheirOwn) {
  log::Capture logs;
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  rig.mic.packets = packets(5, 160, 10ms, 0.1f);
  auto capture = rig.make();
  ASSERT_TRUE(rig.record(*capture));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget,
                            "Mic format (16000 Hz, 1 ch) differs from system audio (48000 Hz, 2 ch); each track "
                            "keeps its own"));
  auto sys = read_wav(rig.dir / kSystemWavFile);
  auto mic = read_wav(rig.dir / kMicWavFile);
  EXPECT_EQ(sys.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(mic.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(std::make_pair(sys.rate, sys.channels), std::make_pair(48000, 2));
  EXPECT_EQ(std::make_pair(mic.rate, mic.channels), std::make_pair(16000, 1));
  EXPECT_EQ(mic.frames, 16000u);
}

TEST(AudioCapture, StopWithinTheFirstWriterPeriodKeepsEverything) {
  Rig rig;
  rig.speaker.packets = packets(100, 480, 10ms, 0.5f);
  rig.mic.packets = packets(100, 480, 10ms, 0.25f);
  auto capture = rig.make();  // the writer's own period; stop comes before its first pass
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.record(*capture));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(read_wav(rig.dir / kSystemWavFile).frames, 48000u);
  EXPECT_EQ(read_wav(rig.dir / kMicWavFile).frames, 48000u);
}

TEST(AudioCapture, WorkFilesReadWhileRecordingAreValidUpToTheLastPass) {
  Rig rig;
  rig.speaker.packets = packets(100, 480, 10ms, 0.5f);
  CaptureTiming timing;
  timing.writer_period = 10ms;
  auto made = rig.make({}, {}, timing);
  AudioCapture& capture = *made;
  ASSERT_TRUE(capture.start());
  ASSERT_TRUE(rig.audio->wait_until_streams_done(2, 60s));
  testing::Wav sys;
  for (int i = 0; i < 3000 && sys.frames < 48000; ++i) {
    std::this_thread::sleep_for(2ms);
    if (!std::filesystem::exists(rig.dir / kSystemWavFile)) continue;  // the writer may not have begun
    sys = read_wav(rig.dir / kSystemWavFile);
    ASSERT_TRUE(sys.ok);  // valid at every moment from then on
    ASSERT_EQ(sys.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  }
  EXPECT_EQ(sys.frames, 48000u);
  EXPECT_TRUE(capture.running());
  ASSERT_TRUE(capture.stop());
}

TEST(AudioCapture, AWriterThatCannotCreateItsFileIsAnIoErrorFromStop) {
  Rig rig;
  auto audio = rig.audio;
  audio->add_endpoint(rig.speaker);
  audio->add_endpoint(rig.mic);
  audio->set_defaults("speaker", "mic");
  AudioCapture capture(rig.dir / "missing" / kSystemWavFile, rig.dir / kMicWavFile, {}, {}, audio);
  auto r = rig.record(capture);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(capture.faults(), (std::vector<TrackFault>{{Track::System, r.error()}}));
  // The other track is saved whole.
  EXPECT_EQ(read_wav(rig.dir / kMicWavFile).frames, 48000u);
}

TEST(AudioCapture, LiveTapsSeeWhatTheFilesGetAndEveryFeederIsFinishedOnce) {
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  rig.mic.packets = packets(10, 1600, 100ms, 0.25f);
  auto system_log = std::make_shared<live::testing::FeederLog>();
  auto mic_log = std::make_shared<live::testing::FeederLog>();
  auto capture = rig.make();
  capture->set_taps(std::make_unique<live::LiveTaps>(live::testing::recording_feeder(system_log),
                                                     live::testing::recording_feeder(mic_log)));
  ASSERT_TRUE(rig.record(*capture));
  EXPECT_EQ(system_log->finishes.load(), 1);
  EXPECT_EQ(mic_log->finishes.load(), 1);
  EXPECT_EQ(mic_log->total_samples(), 16000u);     // 16 kHz mono passes unchanged
  EXPECT_EQ(system_log->total_samples(), 16000u);  // one second of 48 kHz, resampled and flushed
  for (const auto& c : mic_log->snapshot()) {
    EXPECT_TRUE(std::all_of(c.samples.begin(), c.samples.end(), [](float s) { return s == 0.25f; }));
  }
}

// Taps that count what each track hands them and note the order of the calls.
struct CountingTaps final : TrackTaps {
  struct Track {
    std::string name;
    platform::AudioFormat format;
    std::shared_ptr<std::atomic<std::size_t>> samples = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  };
  struct Tap final : TrackTap {
    Track track;
    explicit Tap(Track t) : track(std::move(t)) {}
    ~Tap() override { *track.gone = true; }
    void push(std::span<const float> samples) override { *track.samples += samples.size(); }
  };
  std::shared_ptr<std::vector<Track>> opened = std::make_shared<std::vector<Track>>();
  std::shared_ptr<bool> closed_after_taps = std::make_shared<bool>(false);

  std::unique_ptr<TrackTap> open(std::string_view name, platform::AudioFormat format) override {
    opened->push_back(Track{std::string(name), format});
    return std::make_unique<Tap>(opened->back());
  }
  void close() override {
    *closed_after_taps = std::all_of(opened->begin(), opened->end(), [](const Track& t) { return t.gone->load(); });
  }
};

TEST(AudioCapture, TapsGetEveryTrackAtItsFormatAndCloseOnceTheTracksHaveEnded) {
  Rig rig;
  rig.mic = endpoint("mic", AudioDirection::Input, {16000, 1});
  rig.mic.packets = packets(10, 1600, 100ms, 0.25f);
  auto taps = std::make_unique<CountingTaps>();
  auto opened = taps->opened;
  auto closed_after_taps = taps->closed_after_taps;
  auto capture = rig.make();
  capture->set_taps(std::move(taps));
  ASSERT_TRUE(rig.record(*capture));
  EXPECT_EQ(capture->tap_count(), 2u);
  ASSERT_EQ(opened->size(), 2u);
  EXPECT_EQ((*opened)[0].name, "system");
  EXPECT_EQ((*opened)[0].format, (platform::AudioFormat{48000, 2}));
  EXPECT_EQ((*opened)[1].name, "mic");
  EXPECT_EQ((*opened)[1].format, (platform::AudioFormat{16000, 1}));
  EXPECT_EQ((*opened)[0].samples->load(), read_wav(rig.dir / kSystemWavFile).samples.size());
  EXPECT_EQ((*opened)[1].samples->load(), 16000u);
  EXPECT_TRUE(*closed_after_taps);
}

TEST(AudioCapture, WithoutFeedersNoWorkerRuns) {
  Rig rig;
  auto capture = rig.make();
  ASSERT_TRUE(capture->start());
  EXPECT_EQ(capture->tap_count(), 0u);
  ASSERT_TRUE(rig.audio->wait_until_streams_done(2, 60s));
  ASSERT_TRUE(capture->stop());
}

TEST(AudioCapture, AFailedTrackEndsItsOwnLiveWorkerWhileTheOtherGoesOn) {
  Rig rig;
  rig.mic.open_error = platform::AudioOpenError{platform::AudioOpenStep::Initialize, {"Entity killed", 12}};
  auto system_log = std::make_shared<live::testing::FeederLog>();
  auto mic_log = std::make_shared<live::testing::FeederLog>();
  auto capture = rig.make();
  capture->set_taps(std::make_unique<live::LiveTaps>(live::testing::recording_feeder(system_log),
                                                     live::testing::recording_feeder(mic_log)));
  ASSERT_TRUE(capture->start());
  EXPECT_EQ(capture->tap_count(), 2u);
  ASSERT_TRUE(mic_log->wait_finished(30s));
  EXPECT_EQ(system_log->finishes.load(), 0);
  EXPECT_FALSE(capture->stop());
  EXPECT_EQ(system_log->finishes.load(), 1);
  EXPECT_EQ(mic_log->finishes.load(), 1);
}

TEST(TrackGaps, EachTrackAndCauseHasOneOpenGapAtATimeAndAnEndNeverComesBeforeItsStart) {
  TrackGaps gaps;
  gaps.begin(Track::Mic, GapCause::DeviceLost, "Headset", 10.0);
  gaps.begin(Track::Mic, GapCause::DeviceLost, "Headset", 11.0);  // still the same gap
  gaps.begin(Track::Mic, GapCause::NotSaved, "No space left on device", 12.0);
  gaps.begin(Track::System, GapCause::DeviceLost, "Speakers", 13.0);
  gaps.end(Track::Mic, GapCause::DeviceLost, 20.0);
  gaps.end(Track::System, GapCause::DeviceLost, 12.0);  // told late: the gap is at least empty
  gaps.end(Track::System, GapCause::ServerLost, 30.0);  // none open: nothing happens
  gaps.begin(Track::Mic, GapCause::DeviceLost, "Headset", 25.0);

  EXPECT_EQ(gaps.list(), (std::vector<TrackGap>{{Track::Mic, GapCause::DeviceLost, "Headset", 10.0, 20.0},
                                                {Track::Mic, GapCause::NotSaved, "No space left on device", 12.0, {}},
                                                {Track::System, GapCause::DeviceLost, "Speakers", 13.0, 13.0},
                                                {Track::Mic, GapCause::DeviceLost, "Headset", 25.0, {}}}));
  EXPECT_EQ(gaps.open(), (std::vector<TrackGap>{{Track::Mic, GapCause::NotSaved, "No space left on device", 12.0, {}},
                                                {Track::Mic, GapCause::DeviceLost, "Headset", 25.0, {}}}));
}

TEST(AudioDevices, ListsOutputsThenInputsWithNamesAndDefaults) {
  FakeAudioSystem audio;
  FakeEndpointScript a = endpoint("in.a", AudioDirection::Input, {48000, 1});
  FakeEndpointScript b = endpoint("out.b", AudioDirection::Output, {48000, 2});
  b.info.description = "";
  FakeEndpointScript c = endpoint("out.c", AudioDirection::Output, {48000, 2});
  audio.add_endpoint(a);
  audio.add_endpoint(b);
  audio.add_endpoint(c);
  audio.set_defaults("out.c", "in.a");
  auto list = enumerate_audio_devices(audio);
  ASSERT_TRUE(list);
  const std::vector<AudioDeviceInfo> want = {
      {"out.b", "out.b", "output", false},
      {"out.c", "out.c description", "output", true},
      {"in.a", "in.a description", "input", true},
  };
  EXPECT_EQ(*list, want);
  EXPECT_EQ(*json::write_compact(to_json(want[1])),
            R"({"id":"out.c","name":"out.c description","kind":"output","is_default":true})");

  audio.fail_listing({"Connection refused", 6});
  EXPECT_EQ(enumerate_audio_devices(audio).error().to_string(),
            "Capture failed: CoCreateInstance: Connection refused (0x00000006)");
}

}  // namespace
}  // namespace kivo::audio
