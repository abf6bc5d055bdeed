/*
 * Pins down how recorded sound travels from a producer through a bounded ring to a consumer, and
 * how float samples become a WAV file that stays readable while it grows. The ring tests push
 * numbered samples, drain them and compare positions, so a lost, doubled or moved sample shows up
 * as a wrong value. The writer tests read the file back through libsndfile, an independent reader,
 * between appends and after finalize. The repair tests build files whose header counts fewer
 * frames than the file holds, then check both the mended header and the samples behind it.
 */
#include "audio/buffer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>

#include "platform/fake/fake_work_file.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
// Log assertions match on this target as well as on the text, so it has to equal the target the
// ring logs under. With a different one, the checks that expect zero warnings would pass without
// testing anything.
constexpr const char* kTarget = "kivo_lib::audio::buffer";

// Capacity is counted in samples across channels: rate × channels × 10, raised to 960,000 where
// that is less. 48,000 × 6 × 10 gives 2,880,000, while 16,000 × 1 × 10 is 160,000 and 44,100 × 2 ×
// 10 is 882,000, so both of those get the minimum.
TEST(RecordingRing, HoldsTenSecondsOfItsOwnFormatAndNeverLessThanTheMinimum) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t capacity;
  };
  const Case cases[] = {
      {48000, 2, 960'000},   {16000, 1, 960'000},   {44100, 2, 960'000},
      {48000, 6, 2'880'000}, {48000, 8, 3'840'000}, {96000, 2, 1'920'000},
  };
  for (const auto& c : cases) {
    auto ring = new_recording_ring(c.rate, c.channels);
    EXPECT_EQ(ring.producer.capacity(), c.capacity) << c.rate << " Hz " << c.channels << " ch";
  }
}

// A 16 kHz mono ring (960,000 samples) that may hold `hold` samples more beyond it.
RecordingRing ring_holding(std::size_t hold, std::uint16_t channels = 1) {
  // The hold is passed in bytes, hence the multiplication by the size of a float. It counts
  // samples, not frames: a hold of 4 with two channels is room for two frames.
  return new_recording_ring(16000, channels, kRecordingRingSeconds, hold * sizeof(float));
}

// What a producer told of the silence it put in place of sound, in frames.
struct Losses {
  std::vector<std::uint64_t> began;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ended;
  // The callbacks keep a pointer to this object, so it must stay where it is for as long as the
  // producer may still report a loss.
  RingLossReport report() {
    return {[this](std::uint64_t from) { began.push_back(from); },
            [this](std::uint64_t from, std::uint64_t to) { ended.emplace_back(from, to); }};
  }
};

// Everything the producer was given, as the consumer takes it: what waits beyond the ring moves on
// as the producer pushes, so it pushes nothing meanwhile.
void drain_all(RecordingRing& ring, std::vector<float>& out) {
  // The empty push adds no sound but gives the producer a turn to move waiting samples into the
  // space the last drain freed. Both conditions are needed: a drain that returns something may
  // leave more behind, and an empty ring does not mean that nothing waits beyond it.
  do {
    push_samples(ring.producer, std::span<const float>{});
  } while (drain_samples(ring.consumer, out) > 0 || ring.producer.waiting() > 0);
}

// Each value tells its own position. A float holds whole numbers exactly up to 16,777,216, far
// above the roughly 1.5 million used here, so exact comparison works.
std::vector<float> counting(std::size_t n, float from) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(RecordingRing, SoundTheRingHasNoRoomForWaitsBeyondItInOrderUpToTheHold) {
  log::Capture logs;
  auto ring = ring_holding(500'000);
  Losses losses;
  ring.producer.report_losses_to(losses.report());
  const auto first = counting(960'000, 0.0f);
  const auto second = counting(500'000, 960'000.0f);  // the writer is behind: all of it waits
  EXPECT_EQ(push_samples(ring.producer, first), first.size());
  EXPECT_EQ(push_samples(ring.producer, second), second.size());
  EXPECT_EQ(ring.producer.waiting(), 500'000u);

  // This empties the ring but does not touch what waits beyond it; those samples move when the
  // producer is next called.
  auto out = drain_samples(ring.consumer);
  EXPECT_EQ(out, first);
  const auto third = counting(100, 1'460'000.0f);  // goes after what waits
  // One push does two things in order: the 500,000 waiting samples enter the emptied ring first,
  // then these 100. Together they fit in 960,000, so nothing is left waiting.
  EXPECT_EQ(push_samples(ring.producer, third), third.size());
  EXPECT_EQ(ring.producer.waiting(), 0u);
  drain_samples(ring.consumer, out);
  ASSERT_EQ(out.size(), 1'460'100u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i)) << i;
  EXPECT_EQ(ring.producer.dropped_total(), 0u);
  EXPECT_EQ(ring.producer.frames(), 1'460'100u);
  EXPECT_TRUE(losses.began.empty());
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Audio buffer overflow"), 0u);
}

TEST(RecordingRing, PastTheHoldSilenceOfTheSameLengthStandsInAndItsStretchIsToldAsItBeginsAndEnds) {
  log::Capture logs;
  auto ring = ring_holding(200'000);
  Losses losses;
  ring.producer.report_losses_to(losses.report());
  std::vector<float> pushed;
  // Values start at 1, not 0, so a zero in the output can only be inserted silence and not a
  // pushed sample.
  auto push = [&](std::size_t n) {
    const auto batch = counting(n, static_cast<float>(pushed.size()) + 1.0f);
    pushed.insert(pushed.end(), batch.begin(), batch.end());
    return push_samples(ring.producer, batch);
  };
  EXPECT_EQ(push(960'000), 960'000u);  // the ring is full
  EXPECT_EQ(push(150'000), 150'000u);  // waits
  EXPECT_EQ(push(80'000), 50'000u);    // the hold takes 50,000 more; silence from frame 1,160,000
  ASSERT_EQ(losses.began, (std::vector<std::uint64_t>{1'160'000}));
  // Once a loss has begun, taking sound again before the silence is placed would break the order,
  // so these 1,000 samples lengthen the same stretch instead of starting a second one.
  EXPECT_EQ(push(1'000), 0u);  // after the loss: silence too, though the hold had room for it
  EXPECT_TRUE(losses.ended.empty()) << "told only once the sound is kept again";

  std::vector<float> out;
  drain_samples(ring.consumer, out);  // the writer's turn comes: what waits moves into the ring
  EXPECT_EQ(push(5'000), 5'000u);
  // The end is exclusive and counts both refused pushes: 1,160,000 + 30,000 + 1,000 = 1,191,000.
  // With one channel, frames and samples are the same number.
  EXPECT_EQ(losses.ended, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1'160'000, 1'191'000}}));
  drain_all(ring, out);

  ASSERT_EQ(out.size(), pushed.size()) << "the track keeps its length";
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool lost = i >= 1'160'000 && i < 1'191'000;
    ASSERT_EQ(out[i], lost ? 0.0f : pushed[i]) << i;
  }
  // The total includes the 1,000 samples lost in the second refused push, but the one warning was
  // logged at the first and so names just its 30,000.
  EXPECT_EQ(ring.producer.dropped_total(), 31'000u);
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Audio buffer overflow"), 1u);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Audio buffer overflow: dropped 30000 samples"));
}

// Time is handed to the push as an argument, so the interval is tested without sleeping. The drops
// at 1 s and 2 s are silent but still counted; the next warning reports them with its own batch, 3
// × 500 = 1,500, while the running total is 4 × 500 = 2,000.
TEST(RecordingRing, OverflowWarningsAreRateLimitedAndCarryTheCountSinceTheLastOne) {
  log::Capture logs;
  auto ring = ring_holding(0);
  std::vector<float> fill(960'000);
  push_samples(ring.producer, fill);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<float> batch(500);
  EXPECT_EQ(push_samples(ring.producer, batch, t0), 0u);  // full, with nothing to hold beyond
  EXPECT_EQ(push_samples(ring.producer, batch, t0 + 1s), 0u);
  EXPECT_EQ(push_samples(ring.producer, batch, t0 + 2s), 0u);
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Audio buffer overflow"), 1u);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Audio buffer overflow: dropped 500 samples"));
  push_samples(ring.producer, batch, t0 + kOverflowWarningInterval);
  EXPECT_EQ(logs.count(log::Level::warn, kTarget, "Audio buffer overflow"), 2u);
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget, "Audio buffer overflow: dropped 1500 samples"));
  EXPECT_EQ(ring.producer.dropped_total(), 2000u);
}

TEST(RecordingRing, WhatWaitsAndWhatSilenceStandsInForKeepWholeFramesSoChannelsStayInPlace) {
  // Two channels and a hold of 4 samples: room for two whole frames beyond the ring.
  auto ring = ring_holding(4, 2);
  // An odd count in a stereo ring: the last sample has no partner and is left out, so 959,998 are
  // taken and two slots stay free.
  std::vector<float> fill(959'999, 0.5f);  // leaves room for one frame: a trailing part of a frame is no sound
  EXPECT_EQ(push_samples(ring.producer, fill), 959'998u);
  const std::vector<float> frames = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Five frames arrive: one fills the last two slots, two fill the hold, two become silence. The
  // return value counts the samples kept, 2 + 4 = 6, and the drop count gets the other 4.
  EXPECT_EQ(push_samples(ring.producer, frames), 6u);  // one frame queued, two wait, two are silence
  EXPECT_EQ(ring.producer.dropped_total(), 4u);
  // The frame count includes the silent frames, because it stands for the track's length and not
  // for the sound that was kept.
  EXPECT_EQ(ring.producer.frames(), 479'999u + 5u);
  auto out = drain_samples(ring.consumer);
  drain_all(ring, out);
  ASSERT_EQ(out.size(), 959'998u + 10u);
  const std::vector<float> tail(out.end() - 10, out.end());
  EXPECT_EQ(tail, (std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
}

TEST(RecordingRing, WhatStillWaitsWhenTheProducerEndsReachesTheConsumerAfterAllItQueued) {
  auto ring = ring_holding(100'000);
  Losses losses;
  ring.producer.report_losses_to(losses.report());
  // 1,110,000 samples against 960,000 in the ring and 100,000 in the hold: the last 50,000 become
  // silence, and that loss is still open when the producer goes away.
  const auto all = counting(960'000 + 150'000, 1.0f);
  EXPECT_EQ(push_samples(ring.producer, all), 960'000u + 100'000u);
  ASSERT_EQ(losses.began, (std::vector<std::uint64_t>{1'060'000}));
  { RecordingProducer gone = std::move(ring.producer); }
  // Destroying the moved-to producer at the end of its scope closes the open loss at the final
  // frame count, with no later push to end it.
  EXPECT_EQ(losses.ended, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1'060'000, 1'110'000}}))
      << "a loss that lasts to the end ends with the track";
  // A producer that is gone is not enough for the consumer to be finished; what was queued and
  // what waited must be taken first.
  EXPECT_FALSE(ring.consumer.finished());
  std::vector<float> out;
  while (drain_samples(ring.consumer, out) > 0) {
  }
  EXPECT_TRUE(ring.consumer.finished());
  ASSERT_EQ(out.size(), all.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 1'060'000 ? all[i] : 0.0f) << i;
}

TEST(RecordingRing, DrainsInOrderAcrossTheWrapAndEmptyWhenNothingIsQueued) {
  auto ring = new_recording_ring(16000, 1);
  EXPECT_TRUE(drain_samples(ring.consumer).empty());
  // Filling and draining 900,000 brings the ring within 60,000 slots of its end, so the next
  // 200,000 have to continue from its start. Smaller numbers would not reach the wrap.
  std::vector<float> first(900'000, 1.0f);
  push_samples(ring.producer, first);
  EXPECT_EQ(drain_samples(ring.consumer).size(), 900'000u);
  std::vector<float> second(200'000);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(i);
  EXPECT_EQ(push_samples(ring.producer, second), 200'000u);
  auto out = drain_samples(ring.consumer);
  ASSERT_EQ(out, second);
  EXPECT_TRUE(drain_samples(ring.consumer).empty());
}

struct WavFacts {
  int format = 0;
  int rate = 0;
  int channels = 0;
  sf_count_t frames = 0;
  std::vector<float> samples;
};

// A failed open is recorded as a non-fatal failure, since the fatal form cannot be used in a
// function that returns a value. The caller then gets zeroed facts and its own checks fail too.
// The samples come back interleaved, frames × channels of them.
WavFacts read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  if (!f) return {};
  WavFacts w{info.format, info.samplerate, info.channels, info.frames, {}};
  w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_read_float(f, w.samples.data(), static_cast<sf_count_t>(w.samples.size()));
  sf_close(f);
  return w;
}

TEST(WavWriter, AFileReadWhileRecordingIsValidUpToTheLastBatch) {
  testing::TempDir dir;
  const auto path = dir / "_recording_system.wav";
  // The older content must be replaced entirely; leftovers would upset the header or the zero
  // frame count checked below.
  testing::write_text(path, "an older file of the same name");
  auto writer = WavWriter::create(path, 48000, 2);
  ASSERT_TRUE(writer) << writer.error().to_string();

  // The header is already valid before the first append, so a recording stopped at once is still a
  // readable, empty file.
  auto empty = read_wav(path);
  EXPECT_EQ(empty.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(empty.frames, 0);

  std::vector<float> batch(9600);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<float>(i % 100) / 100.0f;
  ASSERT_TRUE(writer->append(batch));
  // The writer is still open here. The read succeeds because an append leaves both the samples and
  // the updated lengths visible in the file before it returns. 9,600 samples in two channels are
  // 4,800 frames.
  auto mid = read_wav(path);
  EXPECT_EQ(mid.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_EQ(mid.rate, 48000);
  EXPECT_EQ(mid.channels, 2);
  EXPECT_EQ(mid.frames, 4800);
  EXPECT_EQ(mid.samples, batch);

  ASSERT_TRUE(writer->append(batch));
  EXPECT_EQ(read_wav(path).frames, 9600);
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(read_wav(path).frames, 9600);
}

std::string riff_marker(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string marker(4, '\0');
  in.read(marker.data(), 4);
  return marker;
}

TEST(WavWriter, IsAPlainWavWhileSmallAndRf64OncePastFourGibibytes) {
  testing::TempDir dir;
  const auto path = dir / "_recording_system.wav";
  auto writer = WavWriter::create(path, 48000, 8);
  ASSERT_TRUE(writer) << writer.error().to_string();
  const std::vector<float> first(48000 * 8, 0.5f);
  ASSERT_TRUE(writer->append(first));
  EXPECT_EQ(riff_marker(path), "RIFF");
  EXPECT_EQ(read_wav(path).format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  EXPECT_DOUBLE_EQ(*wav_duration(path), 1.0);

  // 47 minutes of this track in a moment: the file grows by a hole to 4.5 GiB, then the next
  // batch lands after the first one and the header is brought up to date.
  const std::uintmax_t big = 4'831'838'208;
  // Growing the file this way adds zeros without writing gigabytes of samples. The writer is not
  // told, so its next append still goes by its own count of frames.
  std::filesystem::resize_file(path, big);
  const std::vector<float> second(4800 * 8, -0.25f);
  ASSERT_TRUE(writer->append(second));
  ASSERT_TRUE(writer->finalize());
  EXPECT_EQ(riff_marker(path), "RF64");
  // Opened by hand, because read_wav would load more than 4 GiB of samples into memory.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.channels, 8);
  // Every byte after the header counts, far beyond what 32-bit lengths could say.
  EXPECT_GT(info.frames * 8 * 4, sf_count_t{0xFFFFFFFF});
  // The difference between the file size and the sample bytes is what the header takes up, plus
  // any partial frame at the end.
  EXPECT_LT(static_cast<sf_count_t>(big) - info.frames * 8 * 4, 256);
  std::vector<float> frame(8);
  ASSERT_EQ(sf_readf_float(f, frame.data(), 1), 1);
  EXPECT_EQ(frame[0], 0.5f);
  // Frame 48,000 is the first after the one-second batch. Finding -0.25 there shows that the
  // second batch followed the first and did not land at the end of the hole.
  ASSERT_EQ(sf_seek(f, 48000, SEEK_SET), 48000);
  ASSERT_EQ(sf_readf_float(f, frame.data(), 1), 1);
  EXPECT_EQ(frame[0], -0.25f);
  sf_close(f);
  EXPECT_NEAR(*wav_duration(path), static_cast<double>(info.frames) / 48000, 1e-9);
  EXPECT_GT(*wav_duration(path), 47 * 60.0);
}

TEST(WavWriter, ABatchTheDiskTakesOnlyInPartLeavesExactlyItsWholeFramesCountedAndTheNextGoesOnFromThere) {
  testing::TempDir dir;
  const auto path = dir / "_recording_system.wav";
  platform::fake::FakeDisk disk(std::uint64_t{1} << 20);
  auto writer = WavWriter::create(path, 16000, 2, disk.opener());
  ASSERT_TRUE(writer) << writer.error().to_string();
  // Taken before any append, so the file size is the header alone and later sizes can be stated
  // relative to it.
  const std::uint64_t header = std::filesystem::file_size(path);
  std::vector<float> samples(400);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1) / 1000;

  // Room for 100 frames of 8 bytes and 5 bytes of the next: a frame is cut off mid-write.
  disk.set_room(100 * 8 + 5);
  // Of the 200 frames offered, 805 bytes of room take 100 whole ones and 5 bytes of the next. The
  // append fails, yet it reports and keeps the whole frames and cuts the 5 bytes off, so that the
  // next append starts on a frame boundary.
  auto cut = writer->append(samples);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().error.to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(cut.error().frames_written, 100u);
  EXPECT_EQ(writer->frames(), 100u);
  EXPECT_EQ(std::filesystem::file_size(path), header + 800) << "no part of a frame is left in the file";
  auto on_disk = read_wav(path);
  EXPECT_EQ(on_disk.frames, 100);
  EXPECT_EQ(on_disk.samples, std::vector<float>(samples.begin(), samples.begin() + 200));
  EXPECT_FALSE(repair_wav_lengths(path)->repaired) << "the header counts what the file holds";

  // With room again, the rest follows the frames that reached the disk.
  disk.set_room(std::uint64_t{1} << 20);
  // 100 frames of two channels are 200 samples, so the caller resumes at the count the error gave.
  // The full comparison below would show a gap or a repeat at the join.
  ASSERT_TRUE(writer->append(std::span(samples).subspan(200)));
  ASSERT_TRUE(writer->finalize());
  auto whole = read_wav(path);
  EXPECT_EQ(whole.frames, 200);
  EXPECT_EQ(whole.samples, samples);
  EXPECT_FALSE(repair_wav_lengths(path)->repaired);
}

TEST(WavWriter, AFileThatCannotBeMadeForWantOfRoomLeavesNothingBehind) {
  testing::TempDir dir;
  // The file can be opened but its header does not fit, so create has to remove what it has made
  // before it returns the error.
  platform::fake::FakeDisk disk(10);  // less than a header
  auto writer = WavWriter::create(dir / "_recording_mic.wav", 16000, 1, disk.opener());
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().to_string(), "No space left on device (os error 28)");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WavWriter, AFileThatCannotBeCreatedIsAnIoError) {
  testing::TempDir dir;
  // The parent folder does not exist, and create does not make it.
  auto writer = WavWriter::create(dir / "missing" / "a.wav", 16000, 1);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().to_string(), "No such file or directory (os error 2)");
}

// The bytes of a file from `from` on (the header when from is 0 and `count` its size).
std::string bytes_of(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string out(count, '\0');
  in.read(out.data(), static_cast<std::streamsize>(count));
  // Shrinks the result to what was read, so a count larger than the file, such as 1 << 20, returns
  // the whole of a small file. Reading starts at the first byte.
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

void overwrite(const std::filesystem::path& path, const std::string& bytes) {
  // Opening for both input and output keeps the existing content; output alone would empty the
  // file and lose the samples after the header.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void append_bytes(const std::filesystem::path& path, std::size_t count) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(std::string(count, '\x7f').data(), static_cast<std::streamsize>(count));
}

// A work file as a process killed mid-pass leaves it: `first` frames counted by the header,
// `second` more written after them and never counted.
struct BehindFile {
  std::filesystem::path path;
  std::size_t header_size = 0;
  std::vector<float> samples;
};
// Writes both batches properly, then puts back the header as it stood between them. The samples of
// the second batch stay in the file while the header counts just the first.
BehindFile write_behind(const std::filesystem::path& path, std::uint16_t channels, std::size_t first,
                        std::size_t second) {
  BehindFile out{path, 0, {}};
  auto writer = WavWriter::create(path, 16000, channels);
  EXPECT_TRUE(writer);
  out.header_size = std::filesystem::file_size(path);
  for (std::size_t i = 0; i < (first + second) * channels; ++i) out.samples.push_back(static_cast<float>(i % 97) / 97);
  EXPECT_TRUE(writer->append(std::span(out.samples).first(first * channels)));
  // Must come after the first append and before the second: earlier it would count no frames,
  // later it would count them all.
  const std::string behind = bytes_of(path, out.header_size);
  EXPECT_TRUE(writer->append(std::span(out.samples).subspan(first * channels)));
  EXPECT_TRUE(writer->finalize());
  overwrite(path, behind);
  return out;
}

TEST(RepairWavLengths, BringsAHeaderThatFellBehindUpToTheWholeFramesTheFileHolds) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::size_t first, second;
    std::size_t torn_bytes;  // a frame cut off mid-write after the samples
  };
  const Case cases[] = {
      {"one pass behind", 2, 16000, 24000, 0},
      {"nothing counted yet", 1, 0, 8000, 0},
      {"a frame cut off mid-write", 2, 1600, 1600, 5},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto file = write_behind(dir / "_recording_mic.wav", c.channels, c.first, c.second);
    // Five bytes are less than one stereo frame of 8, so they must not raise the frame count. The
    // size check further down shows that the repair removes them.
    append_bytes(file.path, c.torn_bytes);
    ASSERT_EQ(static_cast<std::size_t>(read_wav(file.path).frames), c.first)
        << c.name << ": the header must be behind to begin with";

    auto repaired = repair_wav_lengths(file.path);
    ASSERT_TRUE(repaired) << c.name << ": " << repaired.error().to_string();
    EXPECT_TRUE(repaired->repaired) << c.name;
    EXPECT_EQ(repaired->frames, c.first + c.second) << c.name;
    EXPECT_EQ(repaired->rate, 16000u) << c.name;
    EXPECT_EQ(repaired->channels, c.channels) << c.name;
    auto wav = read_wav(file.path);
    EXPECT_EQ(static_cast<std::size_t>(wav.frames), c.first + c.second) << c.name;
    EXPECT_EQ(wav.samples, file.samples) << c.name;
    EXPECT_EQ(std::filesystem::file_size(file.path), file.header_size + file.samples.size() * 4) << c.name;
    EXPECT_DOUBLE_EQ(*wav_duration(file.path), static_cast<double>(c.first + c.second) / 16000) << c.name;
    // Once mended, there is nothing more to mend.
    EXPECT_FALSE(repair_wav_lengths(file.path)->repaired) << c.name;
  }
}

TEST(RepairWavLengths, LeavesAFileWhoseHeaderAgreesAsItIs) {
  testing::TempDir dir;
  const auto path = dir / "_recording_system.wav";
  auto writer = WavWriter::create(path, 16000, 1);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append(std::vector<float>(4000, 0.25f)));
  // The limit is well above the 16,000 bytes of samples plus header, so this is the whole file.
  // Comparing it after finalize shows that neither the repairs nor finalize changed a byte.
  const std::string before = bytes_of(path, 1 << 20);
  auto open = repair_wav_lengths(path);  // the writer still has it open, as between passes
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->repaired);
  EXPECT_EQ(open->frames, 4000u);
  ASSERT_TRUE(writer->finalize());
  EXPECT_FALSE(repair_wav_lengths(path)->repaired);
  EXPECT_EQ(bytes_of(path, 1 << 20), before);

  auto fresh = WavWriter::create(dir / "empty.wav", 16000, 1);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->finalize());
  // Zero frames is a valid length, not a sign of a header that fell behind.
  auto empty = repair_wav_lengths(dir / "empty.wav");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->frames, 0u);
  EXPECT_FALSE(empty->repaired);
}

TEST(RepairWavLengths, APlainHeaderBehindAFilePastFourGibibytesBecomesRf64) {
  testing::TempDir dir;
  const auto path = dir / "_recording_system.wav";
  auto writer = WavWriter::create(path, 48000, 8);
  ASSERT_TRUE(writer);
  const std::size_t header = std::filesystem::file_size(path);
  ASSERT_TRUE(writer->append(std::vector<float>(48000 * 8, 0.5f)));
  // This header counts one second, 48,000 frames, and has the plain form. Restored over the
  // enlarged file, it is wrong in both length and kind.
  const std::string behind = bytes_of(path, header);
  ASSERT_TRUE(writer->finalize());
  // The passes after it reached past 4 GiB, and the kill came before the header said so.
  const std::uintmax_t big = 4'831'838'208;
  std::filesystem::resize_file(path, big);
  overwrite(path, behind);
  EXPECT_EQ(riff_marker(path), "RIFF");

  auto repaired = repair_wav_lengths(path);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  EXPECT_TRUE(repaired->repaired);
  // A frame is 8 channels × 4 bytes = 32 bytes, and the integer division drops a partial frame at
  // the end. Using the plain header's size here also requires the RF64 header to take the same
  // space, so the samples need not move.
  EXPECT_EQ(repaired->frames, (big - header) / 32);
  EXPECT_EQ(riff_marker(path), "RF64");
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
  EXPECT_EQ(static_cast<std::uint64_t>(info.frames), repaired->frames);
  std::vector<float> frame(8);
  ASSERT_EQ(sf_readf_float(f, frame.data(), 1), 1);
  EXPECT_EQ(frame[0], 0.5f);
  sf_close(f);
  // An RF64 header that fell behind is mended in its own form.
  std::filesystem::resize_file(path, big + 32 * 4800);
  auto again = repair_wav_lengths(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->repaired);
  // The file grew by exactly 4,800 frames of 32 bytes over the earlier size, so the whole-frame
  // count rises by 4,800 whatever remainder was cut off before.
  EXPECT_EQ(again->frames, repaired->frames + 4800);
  EXPECT_NEAR(*wav_duration(path), static_cast<double>(again->frames) / 48000, 1e-9);
}

TEST(RepairWavLengths, RefusesALinkAndWhatIsNoWavFile) {
  testing::TempDir dir;
  // The link's target is itself a file in need of repair, so following the link would change its
  // bytes and the comparison below would catch it.
  auto file = write_behind(dir / "elsewhere.wav", 1, 100, 100);
  const std::string before = bytes_of(file.path, 1 << 20);
  std::filesystem::create_symlink(file.path, dir / "_recording_mic.wav");
  EXPECT_FALSE(repair_wav_lengths(dir / "_recording_mic.wav"));
  EXPECT_EQ(bytes_of(file.path, 1 << 20), before);
  testing::write_text(dir / "text.wav", "not a wav file at all");
  EXPECT_FALSE(repair_wav_lengths(dir / "text.wav"));
  EXPECT_FALSE(repair_wav_lengths(dir / "missing.wav"));
}

}  // namespace
}  // namespace kivo::audio
