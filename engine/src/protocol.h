#pragma once
// What passes between the desktop and the engine: audio frames on standard input, one JSON object per
// line on standard output.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo::live_engine {

inline constexpr std::uint32_t kMaxFrameSamples = 160000;
inline constexpr int kSampleRate = 16000;

struct ReadyMessage {
  std::string engine;
  std::string model;
  std::optional<std::int32_t> speaker_dim;
};
struct PartialMessage {
  std::uint8_t stream = 0;
  std::uint64_t seg = 0;
  double start = 0;
  std::string text;
};
struct FinalMessage {
  std::uint8_t stream = 0;
  std::uint64_t seg = 0;
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<std::vector<float>> embedding;
};
struct ErrorMessage {
  std::string message;
};
struct BenchMessage {
  std::uint8_t stream = 0;
  double audio_secs = 0;
  double proc_secs = 0;
  double rtf = 0;
  std::optional<double> final_latency_p95;
};
using EngineMessage = std::variant<ReadyMessage, PartialMessage, FinalMessage, ErrorMessage, BenchMessage>;

std::string serialise(const EngineMessage& message);

// Standard output shared by every thread of the engine: each line is built first, then written and
// flushed whole under the one lock, so lines of different threads never interleave.
class Output {
 public:
  using Sink = std::function<void(std::string_view)>;  // receives one line with its line feed
  explicit Output(Sink sink) : sink_(std::move(sink)) {}
  void write_line(std::string line);

 private:
  std::mutex lock_;
  Sink sink_;
};

void emit_message(Output& output, const EngineMessage& message);

// A source of raw input bytes; read_exact fails at end of input, on a read error or a short read.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool read_exact(std::span<std::byte> into) = 0;
};

// Receives the chunks of one stream; false when the stream's worker takes no more.
using ChunkSink = std::function<bool(std::uint8_t stream, std::vector<float> chunk)>;

// Reads frames until end of input, a truncated frame, a bad header (reported as an error line) or a
// refused chunk. Samples that are not finite arrive as 0.
void read_frames(ByteSource& input, Output& output, const ChunkSink& deliver);

}  // namespace kivo::live_engine
