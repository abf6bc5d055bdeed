#include "audio/writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "audio/capture.h"
#include "platform/fake/fake_work_file.h"
#include "storage/recording.h"
#include "support/test_support.h"
#include "util/log.h"
#include "wav_read.h"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using testing::read_wav;
constexpr const char* kTarget = "kivo_lib::audio::capture";

// Files of this process may grow to this size; a write past it fails (EFBIG), as one onto a full
// disk fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};

TEST(AudioWriter, AFileThatCannotBeWrittenStopsOnlyItsTrackIsToldAtOnceAndKeepsWhatItHolds) {
  kivo::testing::TempDir dir;
  log::Capture logs;
  auto system = new_recording_ring(48000, 2);
  auto mic = new_recording_ring(16000, 1);
  const auto system_ring = system.consumer.shared();
  const auto mic_ring = mic.consumer.shared();
  TrackFaults faults;
  TrackGaps gaps;
  const std::vector<float> stereo_second(96000, 0.5f), mono_second(16000, 0.25f);
  std::optional<FileSizeLimit> limit(std::in_place, 256 * 1024);  // less than a second of the system track

  std::stop_source stop;
  std::expected<void, AudioError> result;
  std::thread writer([&] {
    result = flush_loop(stop.get_token(), WriterTrack{std::move(system.consumer), dir / kSystemWavFile, {48000, 2}},
                        WriterTrack{std::move(mic.consumer), dir / kMicWavFile, {16000, 1}}, 10ms, faults, gaps);
  });
  push_samples(system.producer, stereo_second);
  push_samples(mic.producer, mono_second);
  ASSERT_TRUE(kivo::testing::eventually([&] { return !faults.list().empty(); }));
  const AudioError too_large = AudioError::io("File too large (os error 27)");
  EXPECT_EQ(faults.list(), (std::vector<TrackFault>{{Track::System, too_large}}));
  EXPECT_TRUE(logs.contains(log::Level::err, kTarget, "System track stopped saving: " + too_large.to_string()));

  // The microphone goes on being saved; the system track is drained without being saved, so its
  // ring never overflows.
  for (int i = 0; i < 2; ++i) {
    push_samples(system.producer, stereo_second);
    push_samples(mic.producer, mono_second);
    ASSERT_TRUE(kivo::testing::eventually([&] { return system_ring->queue.read_available() == 0; }));
  }
  ASSERT_TRUE(kivo::testing::eventually([&] { return mic_ring->queue.read_available() == 0; }));
  stop.request_stop();
  writer.join();
  limit.reset();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), too_large);
  EXPECT_EQ(system_ring->dropped_total.load(), 0u);
  EXPECT_EQ(faults.list().size(), 1u);
  EXPECT_TRUE(gaps.list().empty()) << "a file that may not grow is no passing trouble";

  auto system_wav = read_wav(dir / kSystemWavFile);
  ASSERT_TRUE(system_wav.ok) << "what reached the system file must stay readable";
  EXPECT_GT(system_wav.frames, 24000u);
  EXPECT_LT(system_wav.frames, 48000u);
  auto mic_wav = read_wav(dir / kMicWavFile);
  ASSERT_TRUE(mic_wav.ok);
  EXPECT_EQ(mic_wav.frames, 48000u);
}

// A writer of a 16 kHz mono system track on a disk that runs full when the test says, beside a
// microphone track on the real disk. The system ring, and what the writer holds back while the
// disk is full, are one second of the track each.
struct DiskRig {
  static constexpr std::uint32_t kRate = 16000;
  kivo::testing::TempDir dir;
  platform::fake::FakeDisk disk{std::uint64_t{1} << 30};
  std::shared_ptr<SampleRing> system = std::make_shared<SampleRing>(kRate, 1, kRate);
  std::shared_ptr<SampleRing> mic = std::make_shared<SampleRing>(kRate, 1, kRate);
  RecordingProducer system_in{system}, mic_in{mic};
  TrackFaults faults;
  TrackGaps gaps;
  std::stop_source stop;
  std::expected<void, AudioError> result;
  std::thread writer;
  std::vector<float> pushed;  // what the system track was given, in order

  DiskRig() {
    writer = std::thread([this] {
      result = flush_loop(stop.get_token(),
                          WriterTrack{RecordingConsumer(system), dir / kSystemWavFile, {kRate, 1}, disk.opener()},
                          WriterTrack{RecordingConsumer(mic), dir / kMicWavFile, {kRate, 1}}, 10ms, faults, gaps);
    });
  }
  ~DiskRig() {
    if (writer.joinable()) finish();
  }
  // `seconds` of `value` on both tracks; returns once the writer has taken them from the rings.
  void speak(double seconds, float value) {
    const std::vector<float> batch(static_cast<std::size_t>(seconds * kRate), value);
    ASSERT_EQ(push_samples(system_in, batch), batch.size());
    ASSERT_EQ(push_samples(mic_in, batch), batch.size());
    pushed.insert(pushed.end(), batch.begin(), batch.end());
    ASSERT_TRUE(kivo::testing::eventually(
        [&] { return system->queue.read_available() == 0 && mic->queue.read_available() == 0; }));
  }
  // `seconds` of `value` on both tracks, whether the writer has its turn or not.
  void say(double seconds, float value) {
    const std::vector<float> batch(static_cast<std::size_t>(seconds * kRate), value);
    ASSERT_EQ(push_samples(system_in, batch), batch.size());
    ASSERT_EQ(push_samples(mic_in, batch), batch.size());
    pushed.insert(pushed.end(), batch.begin(), batch.end());
  }
  // Returns once the writer has taken all both tracks were given; what waits beyond a ring moves
  // on as the capture pushes, so it pushes nothing meanwhile.
  void taken() {
    ASSERT_TRUE(kivo::testing::eventually([&] {
      push_samples(system_in, std::span<const float>{});
      push_samples(mic_in, std::span<const float>{});
      return system_in.waiting() == 0 && mic_in.waiting() == 0 && system->queue.read_available() == 0 &&
             mic->queue.read_available() == 0;
    }));
  }
  void finish() {
    stop.request_stop();
    writer.join();
  }
};

// The stretch [from, from + seconds) of a track, as `value`s.
bool holds(const std::vector<float>& samples, double from, double seconds, float value) {
  const auto begin = static_cast<std::size_t>(from * DiskRig::kRate);
  const auto end = static_cast<std::size_t>((from + seconds) * DiskRig::kRate);
  if (end > samples.size()) return false;
  return std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                     samples.begin() + static_cast<std::ptrdiff_t>(end), [&](float s) { return s == value; });
}

// A track's stretches, each [from, from + seconds) of one value.
struct Stretch {
  double from, seconds;
  float value;
};
void expect_stretches(const std::vector<float>& samples, std::initializer_list<Stretch> stretches) {
  for (const Stretch& s : stretches)
    EXPECT_TRUE(holds(samples, s.from, s.seconds, s.value)) << "from " << s.from << " s";
}

const std::string kNoRoom = "IO error: No space left on device (os error 28)";

TEST(AudioWriter, ADiskFullForAWhileCostsOnlyWhatCouldNotBeHeldAndEverythingAfterKeepsItsPlace) {
  DiskRig rig;
  log::Capture logs;
  rig.speak(1.0, 0.1f);
  ASSERT_TRUE(kivo::testing::eventually([&] { return read_wav(rig.dir / kSystemWavFile).frames == 16000; }));

  rig.disk.set_room(0);
  rig.speak(0.5, 0.2f);  // held back
  ASSERT_TRUE(kivo::testing::eventually([&] { return !rig.gaps.open().empty(); }));
  EXPECT_EQ(rig.gaps.open(), (std::vector<TrackGap>{{Track::System, GapCause::NotSaved, kNoRoom, 1.0, std::nullopt}}));
  EXPECT_TRUE(rig.faults.list().empty()) << "a full disk is no reason to give up the track";
  rig.speak(1.0, 0.3f);   // half of it fits in what is held back
  rig.speak(0.25, 0.4f);  // lost: it comes after what could not be held
  EXPECT_EQ(read_wav(rig.dir / kSystemWavFile).frames, 16000u);

  rig.disk.set_room(std::uint64_t{1} << 30);
  ASSERT_TRUE(kivo::testing::eventually([&] { return rig.gaps.open().empty(); }));
  rig.speak(0.5, 0.5f);
  rig.finish();
  ASSERT_TRUE(rig.result) << rig.result.error().to_string();
  EXPECT_TRUE(rig.faults.list().empty());
  // Where the hold ran out, up to the moment the disk took sound again, is silence of its length.
  EXPECT_EQ(rig.gaps.list(), (std::vector<TrackGap>{{Track::System, GapCause::NotSaved, kNoRoom, 2.0, 2.75}}));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "System track cannot be saved for now, its sound is held back: " + kNoRoom));

  auto system = read_wav(rig.dir / kSystemWavFile);
  ASSERT_TRUE(system.ok);
  EXPECT_EQ(system.frames, rig.pushed.size()) << "the track keeps the call's length";
  // Sound after the freeing is in its place.
  expect_stretches(system.samples,
                   {{0.0, 1.0, 0.1f}, {1.0, 0.5, 0.2f}, {1.5, 0.5, 0.3f}, {2.0, 0.75, 0.0f}, {2.75, 0.5, 0.5f}});
  auto mic = read_wav(rig.dir / kMicWavFile);
  ASSERT_TRUE(mic.ok);
  EXPECT_EQ(mic.samples, rig.pushed) << "the other track's disk had room all along";
}

TEST(AudioWriter, AWriterHeldUpByTheDiskWhileTheCaptureGoesOnPastTheRingLosesNothingMoreAndWhatFollowsKeepsItsPlace) {
  DiskRig rig;
  rig.speak(1.0, 0.1f);
  ASSERT_TRUE(kivo::testing::eventually([&] { return read_wav(rig.dir / kSystemWavFile).frames == 16000; }));
  rig.disk.set_room(0);
  rig.speak(0.5, 0.2f);  // held back
  rig.speak(1.0, 0.3f);  // half of it fits in what is held back; the rest is lost
  // Room again, but the disk takes long to answer: the writer waits in its write of what it held
  // back, and with it the other track's writer, while the capture goes on for twice what a ring
  // holds.
  rig.disk.hold_writes(true);
  ASSERT_TRUE(kivo::testing::eventually([&] { return rig.disk.waiting_writes() > 0; }));
  rig.disk.set_room(std::uint64_t{1} << 30);
  rig.say(2.0, 0.4f);
  rig.disk.hold_writes(false);
  rig.taken();
  rig.speak(0.5, 0.5f);
  rig.finish();
  ASSERT_TRUE(rig.result) << rig.result.error().to_string();
  // The silence is exactly what could not be held: from where the hold ran out to where the disk
  // took sound again.
  EXPECT_EQ(rig.gaps.list(), (std::vector<TrackGap>{{Track::System, GapCause::NotSaved, kNoRoom, 2.0, 2.5}}));
  auto system = read_wav(rig.dir / kSystemWavFile);
  ASSERT_TRUE(system.ok);
  EXPECT_EQ(system.frames, rig.pushed.size()) << "the track keeps the call's length";
  // What came while the writer waited is kept, and what came after is in its place.
  expect_stretches(
      system.samples,
      {{0.0, 1.0, 0.1f}, {1.0, 0.5, 0.2f}, {1.5, 0.5, 0.3f}, {2.0, 0.5, 0.0f}, {2.5, 2.0, 0.4f}, {4.5, 0.5, 0.5f}});
  auto mic = read_wav(rig.dir / kMicWavFile);
  ASSERT_TRUE(mic.ok);
  EXPECT_EQ(mic.samples, rig.pushed) << "the other track waited for the same writer and lost nothing";
  EXPECT_EQ(rig.system->dropped_total.load() + rig.mic->dropped_total.load(), 0u);
}

TEST(AudioWriter, ADiskFullForLessThanTheHoldLosesNothingAndLeavesNoGap) {
  struct Case {
    const char* name;
    bool full_from_the_start;  // the work file cannot even be made
  };
  for (const Case c : {Case{"full mid-call", false}, Case{"full from the start", true}}) {
    DiskRig rig;
    if (c.full_from_the_start) {
      rig.disk.fail_with(ENOSPC);
    } else {
      rig.speak(0.5, 0.1f);
      rig.disk.set_room(0);
    }
    rig.speak(0.5, 0.2f);
    ASSERT_TRUE(kivo::testing::eventually([&] { return !rig.gaps.open().empty(); })) << c.name;
    rig.disk.fail_with(std::nullopt);
    rig.disk.set_room(std::uint64_t{1} << 30);
    ASSERT_TRUE(kivo::testing::eventually([&] { return rig.gaps.open().empty(); })) << c.name;
    rig.speak(0.5, 0.3f);
    rig.finish();
    ASSERT_TRUE(rig.result) << c.name;
    auto system = read_wav(rig.dir / kSystemWavFile);
    EXPECT_EQ(system.samples, rig.pushed) << c.name;
    ASSERT_EQ(rig.gaps.list().size(), 1u) << c.name;
    const TrackGap gap = rig.gaps.list()[0];
    EXPECT_EQ(gap.end_seconds, gap.start_seconds) << c.name << ": a gap of no length, as nothing was lost";
  }
}

TEST(AudioWriter, ADiskStillFullAtTheStopEndsTheTrackWithWhatReachedItAndSaysWhereTheRestIs) {
  DiskRig rig;
  rig.speak(1.0, 0.1f);
  ASSERT_TRUE(kivo::testing::eventually([&] { return read_wav(rig.dir / kSystemWavFile).frames == 16000; }));
  rig.disk.set_room(0);
  rig.speak(0.5, 0.2f);
  rig.finish();
  ASSERT_TRUE(rig.result) << "the recording only has a gap: " << rig.result.error().to_string();
  EXPECT_TRUE(rig.faults.list().empty());
  EXPECT_EQ(rig.gaps.list(), (std::vector<TrackGap>{{Track::System, GapCause::NotSaved, kNoRoom, 1.0, 1.5}}));
  auto system = read_wav(rig.dir / kSystemWavFile);
  ASSERT_TRUE(system.ok);
  EXPECT_EQ(system.frames, 16000u);
  EXPECT_EQ(read_wav(rig.dir / kMicWavFile).frames, 24000u);
}

TEST(AudioWriter, AFailureThatDoesNotPassEndsOnlyItsTrackAsBefore) {
  DiskRig rig;
  rig.speak(0.5, 0.1f);
  ASSERT_TRUE(kivo::testing::eventually([&] { return read_wav(rig.dir / kSystemWavFile).frames == 8000; }));
  rig.disk.fail_with(EROFS);
  rig.speak(0.5, 0.2f);
  ASSERT_TRUE(kivo::testing::eventually([&] { return !rig.faults.list().empty(); }));
  rig.disk.fail_with(std::nullopt);
  rig.speak(0.5, 0.3f);  // drained, not saved: the track is over
  rig.finish();
  const AudioError read_only = AudioError::io("Read-only file system (os error 30)");
  ASSERT_FALSE(rig.result);
  EXPECT_EQ(rig.result.error(), read_only);
  EXPECT_EQ(rig.faults.list(), (std::vector<TrackFault>{{Track::System, read_only}}));
  EXPECT_TRUE(rig.gaps.list().empty());
  EXPECT_EQ(read_wav(rig.dir / kSystemWavFile).frames, 8000u);
  EXPECT_EQ(read_wav(rig.dir / kMicWavFile).frames, 24000u);
}

// Sound of a 16 kHz mono track, its samples told apart by their place, never silence.
std::vector<float> sound(std::size_t from, std::size_t count) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = 0.001f * static_cast<float>((from + i) % 997 + 1);
  return v;
}

TEST(AudioWriter, AWriterKeptFromItsTurnLosesNothingUpToTheHoldAndPastItTheTrackKeepsItsLengthAndTellsTheGap) {
  constexpr std::uint32_t kRate = 16000;
  kivo::testing::TempDir dir;
  auto gaps = std::make_shared<TrackGaps>();
  TrackFaults faults;
  // The ring holds 960,000 samples (a minute of this track), and two seconds more wait beyond it.
  auto system = new_recording_ring(kRate, 1, kRecordingRingSeconds, 2 * kRate * sizeof(float));
  auto mic = new_recording_ring(kRate, 1);
  const auto ring = system.consumer.shared();
  system.producer.report_losses_to(not_kept_gaps(gaps, Track::System, kRate));
  std::vector<float> expected;
  auto speak = [&](double seconds) {
    const auto batch = sound(expected.size(), static_cast<std::size_t>(seconds * kRate));
    expected.insert(expected.end(), batch.begin(), batch.end());
    return push_samples(system.producer, batch);
  };

  // The writer has not had its turn: a minute fills the ring, two seconds wait beyond it.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(speak(1.0), kRate);
  ASSERT_EQ(speak(2.0), 2 * kRate);
  EXPECT_TRUE(gaps->list().empty()) << "nothing lost while the hold lasts";
  // Past the hold: silence from 62 s on, told at once.
  EXPECT_EQ(speak(1.5), 0u);
  EXPECT_EQ(gaps->open(),
            (std::vector<TrackGap>{{Track::System, GapCause::NotKept, kNotKeptDetail, 62.0, std::nullopt}}));
  std::fill(expected.end() - static_cast<std::ptrdiff_t>(1.5 * kRate), expected.end(), 0.0f);

  std::stop_source stop;
  std::expected<void, AudioError> result;
  std::thread writer([&] {
    result = flush_loop(stop.get_token(), WriterTrack{std::move(system.consumer), dir / kSystemWavFile, {kRate, 1}},
                        WriterTrack{std::move(mic.consumer), dir / kMicWavFile, {kRate, 1}}, 10ms, faults, *gaps);
  });
  ASSERT_TRUE(kivo::testing::eventually([&] { return ring->queue.read_available() == 0; }));
  // The writer's turn has come: what waited goes on, and the sound after the loss is kept again.
  ASSERT_EQ(speak(0.5), kRate / 2);
  EXPECT_EQ(gaps->list(), (std::vector<TrackGap>{{Track::System, GapCause::NotKept, kNotKeptDetail, 62.0, 63.5}}));
  ASSERT_EQ(speak(0.5), kRate / 2);
  { RecordingProducer ended = std::move(system.producer); }  // the capture ends; what waits is handed on
  { RecordingProducer ended = std::move(mic.producer); }
  stop.request_stop();
  writer.join();
  ASSERT_TRUE(result) << result.error().to_string();

  auto wav = read_wav(dir / kSystemWavFile);
  ASSERT_TRUE(wav.ok);
  EXPECT_EQ(wav.frames, expected.size()) << "the track keeps the call's length: 64.5 s";
  const auto differs = std::mismatch(wav.samples.begin(), wav.samples.end(), expected.begin(), expected.end());
  EXPECT_EQ(differs.first, wav.samples.end())
      << "every frame in its place, silence only where it could not be kept; not so at frame "
      << (differs.first - wav.samples.begin());
  EXPECT_EQ(gaps->list().size(), 1u);
  EXPECT_TRUE(faults.list().empty());
}

}  // namespace
}  // namespace kivo::audio
