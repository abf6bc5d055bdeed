#pragma once
// The recogniser and the speaker-embedding extractor as the engine uses them. The sherpa-onnx
// binding implements these; unit tests script them.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::live_engine {

struct RecognitionResult {
  std::string text;
  std::vector<float> timestamps;  // start of each token, seconds since the stream's last reset
};

// Reads the recogniser's result JSON; anything unreadable is empty text without timestamps.
// Text that is not valid UTF-8 is repaired, so the phrase still reaches the desktop.
RecognitionResult parse_recognition_result(std::string_view json);

class RecognitionStream {
 public:
  virtual ~RecognitionStream() = default;
  virtual void accept_waveform(std::span<const float> samples) = 0;  // 16 kHz
  virtual bool is_ready() = 0;
  virtual void decode() = 0;
  virtual RecognitionResult result() = 0;
  virtual bool is_endpoint() = 0;
  virtual void reset() = 0;
  virtual void input_finished() = 0;
};

// Shared by the workers; each call is on a stream object of the caller's own.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual std::unique_ptr<RecognitionStream> create_stream() = 0;
};

class SpeakerExtractor {
 public:
  virtual ~SpeakerExtractor() = default;
  virtual std::int32_t dim() const = 0;
  // The embedding of 16 kHz samples, or none when the extractor cannot give one.
  virtual std::optional<std::vector<float>> compute(std::span<const float> samples) = 0;
};

}  // namespace kivo::live_engine
