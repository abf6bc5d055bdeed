/*
 * Samples enter through a tap, cross a bounded ring, are converted to 16 kHz mono and leave as
 * chunks, which a recording feeder stores in a shared log for the checks. The loop runs either on
 * the test's own thread or on a spawned one. Dropping the tap lets it end, so tests that need a
 * normal end push first, then drop the tap, and read the log once the loop is over.
 */
#include "live/worker.h"

#include <gtest/gtest.h>

#include "live/tap.h"
#include "recording_feeder.h"
#include "util/log.h"

namespace kivo::live {
namespace {

using namespace std::chrono_literals;
using testing::FeederLog;
using testing::recording_feeder;
constexpr const char* kTarget = "kivo_lib::live::worker";

// Capacity is rate × channels × 10 s, so 48000 × 2 × 10 = 960,000 samples. Zero channels count as
// one, and the result is at least one sample.
TEST(LiveRing, HoldsTenSecondsOfTheTrack) {
  EXPECT_EQ(live_ring_capacity(48000, 2), 960'000u);
  EXPECT_EQ(live_ring_capacity(16000, 1), 160'000u);
  EXPECT_EQ(live_ring_capacity(16000, 0), 160'000u);
  EXPECT_EQ(live_ring_capacity(0, 0), 1u);
}

TEST(LiveTap, QueuesWhatFitsAndCountsTheRestWithoutLogging) {
  log::Capture logs;
  auto ring = new_live_ring(100, 1);  // 1000 samples
  std::vector<float> fill(400, 1.0f);
  push_live_tap(ring.tap, fill);
  std::vector<float> batch(1000, 2.0f);
  // 400 samples are already queued, so 600 of the 1000 fit. The call returns how many it took, and
  // the other 400 go to the dropped count.
  EXPECT_EQ(push_live_tap(ring.tap, batch), 600u);
  EXPECT_EQ(ring.consumer.take_dropped(), 400u);
  // Taking the dropped count resets it, so a loss is not reported twice.
  EXPECT_EQ(ring.consumer.take_dropped(), 0u);
  std::vector<float> out;
  EXPECT_EQ(ring.consumer.drain(out), 1000u);
  EXPECT_TRUE(logs.records().empty());
}

TEST(LiveTap, DroppingTheTapDetachesTheProducer) {
  auto ring = new_live_ring(16000, 1);
  EXPECT_TRUE(ring.consumer.producer_attached());
  { LiveTap gone = std::move(ring.tap); }
  EXPECT_FALSE(ring.consumer.producer_attached());
}

TEST(LiveWorker, At16kHzMonoSamplesPassUnchangedInChunksOnARunningClock) {
  auto log = std::make_shared<FeederLog>();
  auto ring = new_live_ring(16000, 1);
  // 7780 samples make three chunks of 2560 and a last one of 100. A full chunk lasts 2560 / 16000
  // = 0.16 s, hence the start times below.
  std::vector<float> in(3 * 2560 + 100);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
  push_live_tap(ring.tap, in);
  { LiveTap gone = std::move(ring.tap); }
  live_worker_loop(*LiveConverter::create(16000, 1), "mic", std::move(ring.consumer), 1, recording_feeder(log));
  auto chunks = log->snapshot();
  ASSERT_EQ(chunks.size(), 4u);
  const double starts[] = {0.0, 0.16, 0.32, 0.48};
  std::vector<float> joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_DOUBLE_EQ(chunks[i].start, starts[i]);
    EXPECT_EQ(chunks[i].samples.size(), i < 3 ? 2560u : 100u);
    joined.insert(joined.end(), chunks[i].samples.begin(), chunks[i].samples.end());
  }
  EXPECT_EQ(joined, in);
  EXPECT_EQ(log->finishes.load(), 1);
}

TEST(LiveWorker, DroppedSamplesSendThePendingChunkEarlyAndMoveTheClockOn) {
  log::Capture logs;
  auto log = std::make_shared<FeederLog>();
  auto ring = new_live_ring(48000, 2);
  auto consumer = std::move(ring.consumer);
  // Ten seconds fill the ring; 4800 more samples (0.05 s of 48 kHz stereo) do not fit.
  std::vector<float> batch(960'000 + 4800, 0.0f);
  push_live_tap(ring.tap, batch);
  // The worker starts with the ring already full. Ten seconds become about 160,000 samples, or
  // 62.5 chunks; the 62 full ones hold just 158,720, so the wait below ends only once the half
  // chunk has gone out early.
  auto worker = spawn_live_worker("system", std::move(consumer), 48000, 2, recording_feeder(log), {1ms});
  ASSERT_TRUE(worker) << worker.error();
  while (log->total_samples() < 160'000 - 160) std::this_thread::sleep_for(1ms);
  push_live_tap(ring.tap, batch);  // a second overflow: still one warning
  // Leaves the worker time to empty the ring, so that the next 9600 samples find room.
  std::this_thread::sleep_for(20ms);
  std::vector<float> after(9600, 0.0f);
  push_live_tap(ring.tap, after);
  { LiveTap gone = std::move(ring.tap); }
  worker->thread.join();

  EXPECT_EQ(
      logs.count(log::Level::warn, kTarget, "Live system: fell behind, dropping live audio (recording unaffected)"),
      1u);
  auto chunks = log->snapshot();
  ASSERT_GE(chunks.size(), 3u);
  // Find the first gap: the short chunk, and the one after it starts later by 0.05 s.
  std::size_t i = 0;
  while (i < chunks.size() && chunks[i].samples.size() == kLiveChunkSamples) ++i;
  ASSERT_LT(i + 1, chunks.size());
  const double short_end = chunks[i].start + chunks[i].samples.size() / 16000.0;
  EXPECT_NEAR(chunks[i + 1].start, short_end + 0.05, 1e-9);
  for (std::size_t k = 0; k < i; ++k) EXPECT_NEAR(chunks[k].start, 0.16 * k, 1e-9);
  EXPECT_EQ(log->finishes.load(), 1);
}

TEST(LiveWorker, AConverterThatCannotBeBuiltFinishesTheFeederAtOnce) {
  auto log = std::make_shared<FeederLog>();
  auto ring = new_live_ring(0, 2);
  // No thread starts for a rate of 0, so the call itself has to finish the feeder it was given.
  auto worker = spawn_live_worker("mic", std::move(ring.consumer), 0, 2, recording_feeder(log));
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), "invalid stream format: 0 Hz, 2 ch");
  EXPECT_EQ(log->finishes.load(), 1);
}

TEST(LiveWorker, AFeederThatThrowsIsStillFinishedOnceAndTheWorkerCountsAsCrashed) {
  auto log = std::make_shared<FeederLog>();
  log->throw_on_push = true;
  auto ring = new_live_ring(16000, 1);
  // 3000 samples fill one chunk of 2560, so a push happens, and throws, while the tap is still
  // attached.
  std::vector<float> in(3000, 0.5f);
  push_live_tap(ring.tap, in);
  auto worker = spawn_live_worker("mic", std::move(ring.consumer), 16000, 1, recording_feeder(log), {1ms});
  ASSERT_TRUE(worker);
  worker->thread.join();  // ends without its tap being dropped: the push threw
  EXPECT_TRUE(worker->panicked->load());
  EXPECT_EQ(log->finishes.load(), 1);
}

TEST(LiveWorker, AFinishedFeederTakesNoMoreChunks) {
  auto log = std::make_shared<FeederLog>();
  auto feeder = recording_feeder(log);
  feeder->finish();
  feeder->push(LiveChunk{{1.0f}, 0.0});
  feeder->finish();
  feeder.reset();
  EXPECT_EQ(log->finishes.load(), 1);
  EXPECT_TRUE(log->snapshot().empty());
}

TEST(PushLiveChunks, KeepsTheRemainderForTheNextCall) {
  auto log = std::make_shared<FeederLog>();
  auto feeder = recording_feeder(log);
  PendingChunks pending;
  std::vector<float> part(2000, 1.0f);
  push_live_chunks(pending, part, *feeder);
  EXPECT_TRUE(log->snapshot().empty());
  push_live_chunks(pending, part, *feeder);
  // Of 2000 + 2000 samples one chunk of 2560 goes out and 1440 stay pending.
  ASSERT_EQ(log->snapshot().size(), 1u);
  EXPECT_EQ(pending.samples.size(), 1440u);
  EXPECT_DOUBLE_EQ(pending.next_start, 0.16);
}

}  // namespace
}  // namespace kivo::live
