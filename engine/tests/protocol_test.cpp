/*
 * Checks both directions of the engine's pipe protocol: binary audio frames coming in and JSON
 * lines going out. Frames are built as bytes in memory, and read_all passes them through
 * read_frames, collecting what reaches the callback while the output captures error lines. A bad
 * header gives one error line and ends the reading, whereas input that is cut short ends it
 * without a word. The last test lets two threads share one output and then takes the collected
 * bytes apart line by line.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "frames.h"
#include "scripted.h"

namespace kivo::live_engine {
namespace {

using testing::append_frame;
using testing::append_frame_header;
using testing::CapturedOutput;
using testing::StringSource;

struct Delivered {
  std::uint8_t stream;
  std::vector<float> samples;
};

// Plays the part of the worker that receives the chunks. With the default limit it takes
// everything; otherwise it refuses once it holds `refuse_after` chunks.
std::vector<Delivered> read_all(std::string bytes, CapturedOutput& out, std::size_t refuse_after = SIZE_MAX) {
  StringSource source(std::move(bytes));
  std::vector<Delivered> got;
  read_frames(source, out.output, [&](std::uint8_t stream, std::vector<float> chunk) {
    // Checked before storing, so the refused chunk is not counted: with a limit of 2 the third
    // call returns false and two remain.
    if (got.size() >= refuse_after) return false;
    got.push_back({stream, std::move(chunk)});
    return true;
  });
  return got;
}

TEST(FrameReader, DeliversSamplesOfBothStreamsInOrder) {
  std::string bytes;
  const float a[] = {0.5f, -0.25f};
  const float b[] = {1.0f};
  append_frame(bytes, 0, a);
  append_frame(bytes, 1, b);
  append_frame(bytes, 0, {});
  CapturedOutput out;
  const auto got = read_all(bytes, out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].stream, 0);
  EXPECT_EQ(got[0].samples, (std::vector<float>{0.5f, -0.25f}));
  EXPECT_EQ(got[1].stream, 1);
  EXPECT_EQ(got[1].samples, (std::vector<float>{1.0f}));
  EXPECT_TRUE(got[2].samples.empty());  // n = 0 is a valid frame
  EXPECT_EQ(out.text(), "");
}

TEST(FrameReader, AcceptsTenSecondsAndRefusesOneSampleMore) {
  std::string bytes;
  // 160000 samples at 16 kHz are ten seconds, the largest frame allowed.
  append_frame(bytes, 1, std::vector<float>(160000, 0.125f));
  append_frame_header(bytes, 0, 160001);
  // Sixteen zero bytes would read as three empty frames with 5-byte headers if the reader went on
  // after the bad header. The single delivered frame shows that it does not.
  bytes.append(16, '\0');
  CapturedOutput out;
  const auto got = read_all(bytes, out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.size(), 160000u);
  EXPECT_EQ(out.text(), "{\"kind\":\"error\",\"message\":\"bad frame header\"}\n");
}

TEST(FrameReader, StreamTwoIsABadHeaderAndNothingAfterIsRead) {
  std::string bytes;
  const float one[] = {0.5f};
  append_frame(bytes, 0, one);
  append_frame(bytes, 2, one);
  append_frame(bytes, 1, one);
  CapturedOutput out;
  EXPECT_EQ(read_all(bytes, out).size(), 1u);
  EXPECT_EQ(out.text(), "{\"kind\":\"error\",\"message\":\"bad frame header\"}\n");
}

TEST(FrameReader, TruncatedInputEndsSilently) {
  const float two[] = {0.5f, 0.5f};
  for (std::size_t cut : {1u, 4u, 5u, 12u}) {
    std::string bytes;
    append_frame(bytes, 0, two);
    append_frame(bytes, 1, two);
    // A frame of two samples has 13 bytes: 5 of header and twice 4 of data. Taking 13 off and
    // adding `cut` leaves that many bytes of the second frame: 1 and 4 end inside the header, 5
    // directly behind it, and 12 one byte short of the last sample.
    bytes.resize(bytes.size() - 13 + cut);  // inside the second frame
    CapturedOutput out;
    EXPECT_EQ(read_all(bytes, out).size(), 1u) << cut;
    EXPECT_EQ(out.text(), "") << cut;
  }
}

// Infinities and NaNs are replaced and not removed, so the later samples keep their position in
// time. Extreme but finite values pass unchanged.
TEST(FrameReader, NonFiniteSamplesArriveAsZeroInTheirPlace) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float big = std::numeric_limits<float>::max();
  const float in[] = {0.5f, std::numeric_limits<float>::quiet_NaN(),     -0.25f, inf,
                      -inf, std::numeric_limits<float>::signaling_NaN(), -big,   tiny,
                      -0.0f};
  std::string bytes;
  append_frame(bytes, 1, in);
  CapturedOutput out;
  const auto got = read_all(bytes, out);
  ASSERT_EQ(got.size(), 1u);
  // The comparison treats -0.0 and 0.0 as equal, so the sign of the last sample is not tested.
  EXPECT_EQ(got[0].samples, (std::vector<float>{0.5f, 0.0f, -0.25f, 0.0f, 0.0f, 0.0f, -big, tiny, -0.0f}));
}

TEST(FrameReader, StopsWhenAWorkerTakesNoMore) {
  std::string bytes;
  const float one[] = {0.5f};
  for (int i = 0; i < 4; ++i) append_frame(bytes, 0, one);
  CapturedOutput out;
  EXPECT_EQ(read_all(bytes, out, 2).size(), 2u);
}

TEST(OutputLines, LinesOfTwoThreadsNeverInterleave) {
  // The sink hands over one byte at a time, as a pipe may take a long line in pieces.
  std::mutex bytes_lock;
  std::string bytes;
  // The lock covers one byte and not the line, so the sink itself would let two lines mix. Only
  // the output's own locking can keep them whole.
  Output output([&](std::string_view line) {
    for (char c : line) {
      std::lock_guard guard(bytes_lock);
      bytes += c;
    }
  });
  const std::string long_text(2000, 'x');
  {
    // Both threads are joined when they go out of scope at the end of the block, so the bytes are
    // complete before they are read below.
    std::jthread a([&] {
      for (int i = 0; i < 200; ++i) emit_message(output, PartialMessage{0, 0, 1.0, long_text});
    });
    std::jthread b([&] {
      for (int i = 0; i < 200; ++i) emit_message(output, FinalMessage{1, 1, 2.0, 3.0, "yy", std::nullopt});
    });
  }
  const std::string partial = serialise(PartialMessage{0, 0, 1.0, long_text}) + "\n";
  const std::string final = serialise(FinalMessage{1, 1, 2.0, 3.0, "yy", std::nullopt}) + "\n";
  int partials = 0;
  int finals = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    // The text is consumed from the front, one whole line at a time. Each position must begin with
    // one of the two known lines.
    if (bytes.compare(at, partial.size(), partial) == 0) {
      ++partials;
      at += partial.size();
    } else {
      // Must be an ASSERT: the loop only advances past a line it knows, so it has to stop at the
      // first mixed one.
      ASSERT_EQ(bytes.compare(at, final.size(), final), 0) << "interleaved at byte " << at;
      ++finals;
      at += final.size();
    }
  }
  // Whole lines alone would not show a lost message, so both counts are checked too.
  EXPECT_EQ(partials, 200);
  EXPECT_EQ(finals, 200);
}

}  // namespace
}  // namespace kivo::live_engine
