#pragma once
// The recogniser and the extractor on the sherpa-onnx C library.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "recognizer.h"
#include "sherpa_onnx_c_api.h"

namespace kivo::live_engine {

inline constexpr std::string_view kSherpaVersion = "1.13.8";

struct RecognizerSettings {
  std::string encoder;
  std::string decoder;
  std::string joiner;
  std::string tokens;
  std::int32_t threads = 2;
  float end_silence = 0.5f;
  bool debug = false;
};

// The library's configuration for these settings; the strings stay owned by `settings`.
SoOnlineRecognizerConfig recognizer_config(const RecognizerSettings& settings);
SoSpeakerEmbeddingExtractorConfig extractor_config(const std::string& model_path);

// Loading the models: null when a file is not a model with the metadata the library reads, or when the
// library refuses the configuration or its model files.
class ModelLoader {
 public:
  virtual ~ModelLoader() = default;
  // A text describing why the library cannot be used, or none.
  virtual std::optional<std::string> library_problem() = 0;
  virtual std::unique_ptr<Recognizer> load_recognizer(const RecognizerSettings& settings) = 0;
  virtual std::unique_ptr<SpeakerExtractor> load_extractor(const std::string& model_path) = 0;
};

std::unique_ptr<ModelLoader> sherpa_model_loader();

}  // namespace kivo::live_engine
