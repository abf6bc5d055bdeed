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
// microphone track on the real disk. The system ring (and so what the writer holds back) is one
// second of the track.
struct DiskRig {
  static constexpr std::uint32_t kRate = 16000;
  kivo::testing::TempDir dir;
  platform::fake::FakeDisk disk{std::uint64_t{1} << 30};
  std::shared_ptr<SampleRing> system = std::make_shared<SampleRing>(kRate, 1);
  std::shared_ptr<SampleRing> mic = std::make_shared<SampleRing>(kRate, 1);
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
  EXPECT_TRUE(holds(system.samples, 0.0, 1.0, 0.1f));
  EXPECT_TRUE(holds(system.samples, 1.0, 0.5, 0.2f));
  EXPECT_TRUE(holds(system.samples, 1.5, 0.5, 0.3f));
  EXPECT_TRUE(holds(system.samples, 2.0, 0.75, 0.0f));
  EXPECT_TRUE(holds(system.samples, 2.75, 0.5, 0.5f)) << "sound after the freeing is in its place";
  auto mic = read_wav(rig.dir / kMicWavFile);
  ASSERT_TRUE(mic.ok);
  EXPECT_EQ(mic.samples, rig.pushed) << "the other track's disk had room all along";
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

}  // namespace
}  // namespace kivo::audio
