/*
 * Implements the engine's recogniser, stream and extractor interfaces on the sherpa-onnx C API.
 * SherpaLoader checks the model files, builds a config and creates a library handle, which a
 * wrapper object then owns and destroys. SherpaRecognizer creates the SherpaStream objects, and
 * these use its handle without owning it, so it must outlive them. A null handle becomes a null
 * pointer from the loader, an exception from create_stream and an empty optional from compute.
 */
#include "sherpa_backend.h"

#include <cmath>
#include <exception>

#include "model_metadata.h"

namespace kivo::live_engine {
namespace {

// Owns stream_ but only borrows recognizer_. Copying is deleted because two copies would destroy
// the same handle twice; the other wrappers here follow the same rule.
class SherpaStream final : public RecognitionStream {
 public:
  SherpaStream(const SherpaOnnxOnlineRecognizer* recognizer, const SherpaOnnxOnlineStream* stream)
      : recognizer_(recognizer), stream_(stream) {}
  ~SherpaStream() override { SherpaOnnxDestroyOnlineStream(stream_); }
  SherpaStream(const SherpaStream&) = delete;
  SherpaStream& operator=(const SherpaStream&) = delete;

  void accept_waveform(std::span<const float> samples) override {
    // The library takes a 32-bit count; a phrase of hours would exceed it, so feed in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 24;
    // A piece is 16777216 samples, about 17 minutes. 20000000 samples go in as 16777216 and then
    // 3222784; an empty span makes no call.
    for (std::size_t at = 0; at < samples.size(); at += kPiece) {
      const auto piece = samples.subspan(at, std::min(kPiece, samples.size() - at));
      SherpaOnnxOnlineStreamAcceptWaveform(stream_, 16000, piece.data(), static_cast<std::int32_t>(piece.size()));
    }
  }
  bool is_ready() override { return SherpaOnnxIsOnlineStreamReady(recognizer_, stream_) != 0; }
  void decode() override { SherpaOnnxDecodeOnlineStream(recognizer_, stream_); }
  RecognitionResult result() override {
    const char* json = SherpaOnnxGetOnlineStreamResultAsJson(recognizer_, stream_);
    // Reads as a phrase without text or times, so the caller needs no special case.
    if (!json) return {};
    // The result holds its own copies, so the library's string can be given back right after,
    // through the library's own call.
    RecognitionResult result = parse_recognition_result(json);
    SherpaOnnxDestroyOnlineStreamResultJson(json);
    return result;
  }
  bool is_endpoint() override { return SherpaOnnxOnlineStreamIsEndpoint(recognizer_, stream_) != 0; }
  void reset() override { SherpaOnnxOnlineStreamReset(recognizer_, stream_); }
  void input_finished() override { SherpaOnnxOnlineStreamInputFinished(stream_); }

 private:
  const SherpaOnnxOnlineRecognizer* recognizer_;
  const SherpaOnnxOnlineStream* stream_;
};

class SherpaRecognizer final : public Recognizer {
 public:
  explicit SherpaRecognizer(const SherpaOnnxOnlineRecognizer* recognizer) : recognizer_(recognizer) {}
  ~SherpaRecognizer() override { SherpaOnnxDestroyOnlineRecognizer(recognizer_); }
  SherpaRecognizer(const SherpaRecognizer&) = delete;
  SherpaRecognizer& operator=(const SherpaRecognizer&) = delete;

  std::unique_ptr<RecognitionStream> create_stream() override {
    const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateOnlineStream(recognizer_);
    // StreamState uses its stream without a null test, so failure has to be thrown. In live mode
    // run_worker catches it and turns it into the worker's failure text.
    if (!stream) throw std::runtime_error("the recogniser gave no stream");
    return std::make_unique<SherpaStream>(recognizer_, stream);
  }

 private:
  const SherpaOnnxOnlineRecognizer* recognizer_;
};

// An extractor stream lives only for one embedding.
class ExtractorStream {
 public:
  explicit ExtractorStream(const SherpaOnnxOnlineStream* stream) : stream_(stream) {}
  ~ExtractorStream() {
    // compute wraps the handle before testing it, so null can get here.
    if (stream_) SherpaOnnxDestroyOnlineStream(stream_);
  }
  ExtractorStream(const ExtractorStream&) = delete;
  ExtractorStream& operator=(const ExtractorStream&) = delete;
  const SherpaOnnxOnlineStream* get() const { return stream_; }

 private:
  const SherpaOnnxOnlineStream* stream_;
};

class SherpaExtractor final : public SpeakerExtractor {
 public:
  // The dimension is read once from the library; dim() and the copy in compute both use the stored
  // value.
  explicit SherpaExtractor(const SherpaOnnxSpeakerEmbeddingExtractor* extractor)
      : extractor_(extractor), dim_(SherpaOnnxSpeakerEmbeddingExtractorDim(extractor)) {}
  ~SherpaExtractor() override { SherpaOnnxDestroySpeakerEmbeddingExtractor(extractor_); }
  SherpaExtractor(const SherpaExtractor&) = delete;
  SherpaExtractor& operator=(const SherpaExtractor&) = delete;

  std::int32_t dim() const override { return dim_; }

  std::optional<std::vector<float>> compute(std::span<const float> samples) override {
    // The wrapper destroys the stream on every return below, early ones included.
    ExtractorStream stream(SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor_));
    if (!stream.get()) return std::nullopt;
    SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), 16000, samples.data(),
                                         static_cast<std::int32_t>(samples.size()));
    // Must come before the readiness test: it tells the extractor that no more audio follows, so
    // what it has is all it can work with.
    SherpaOnnxOnlineStreamInputFinished(stream.get());
    if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor_, stream.get())) return std::nullopt;
    const float* embedding = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor_, stream.get());
    if (!embedding) return std::nullopt;
    // Copied before the library's array is destroyed. A negative dimension would make the range
    // run backwards, so it counts as 0 and gives an empty vector.
    std::vector<float> copy(embedding, embedding + std::max(dim_, 0));
    SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(embedding);
    return copy;
  }

 private:
  const SherpaOnnxSpeakerEmbeddingExtractor* extractor_;
  std::int32_t dim_;
};

class SherpaLoader final : public ModelLoader {
 public:
  std::optional<std::string> library_problem() override {
    const char* version = SherpaOnnxGetVersionStr();
    // A std::string must not be built from a null pointer, so a missing version becomes empty text
    // and is reported as "none".
    const std::string found = version ? version : "";
    // Only the exact version passes; a newer one is a problem too.
    if (found == kSherpaVersion) return std::nullopt;
    return "sherpa-onnx " + std::string(kSherpaVersion) + " is required, found " + (found.empty() ? "none" : found);
  }

  std::unique_ptr<Recognizer> load_recognizer(const RecognizerSettings& settings) override {
    // The files are checked before the library opens them. The text of the problem is dropped
    // here, and the caller sees only null.
    if (transducer_files_problem(settings.encoder, settings.decoder, settings.joiner)) return nullptr;
    // The config points into the strings of settings, which the caller's reference keeps alive
    // through the create call.
    const SoOnlineRecognizerConfig config = recognizer_config(settings);
    try {
      // A corrupt model file throws out of the library instead of returning null.
      const SherpaOnnxOnlineRecognizer* recognizer = SherpaOnnxCreateOnlineRecognizer(&config);
      if (!recognizer) return nullptr;
      return std::make_unique<SherpaRecognizer>(recognizer);
    } catch (...) {
      return nullptr;
    }
  }

  std::unique_ptr<SpeakerExtractor> load_extractor(const std::string& model_path) override {
    // Same order as for the recogniser: check the file, build the config, then create, with null
    // for a failure at any step.
    if (speaker_model_problem(model_path)) return nullptr;
    const SoSpeakerEmbeddingExtractorConfig config = extractor_config(model_path);
    try {
      const SherpaOnnxSpeakerEmbeddingExtractor* extractor = SherpaOnnxCreateSpeakerEmbeddingExtractor(&config);
      if (!extractor) return nullptr;
      return std::make_unique<SherpaExtractor>(extractor);
    } catch (...) {
      return nullptr;
    }
  }
};

}  // namespace

// The returned struct holds c_str() pointers and no copies, so settings must stay alive and
// unchanged for as long as the config is used.
SoOnlineRecognizerConfig recognizer_config(const RecognizerSettings& settings) {
  // The braces zero every field, so those not set below reach the library as 0 or null instead of
  // stray values.
  SoOnlineRecognizerConfig config{};
  config.feat_config.sample_rate = 16000;
  config.feat_config.feature_dim = 80;
  config.model_config.transducer.encoder = settings.encoder.c_str();
  config.model_config.transducer.decoder = settings.decoder.c_str();
  config.model_config.transducer.joiner = settings.joiner.c_str();
  config.model_config.tokens = settings.tokens.c_str();
  config.model_config.num_threads = settings.threads;
  config.model_config.provider = "cpu";
  config.model_config.debug = settings.debug ? 1 : 0;
  config.decoding_method = "greedy_search";
  // Used by beam search only; greedy search ignores it.
  config.max_active_paths = 4;
  // NaN compares false, so it turns endpointing off like zero and negative values.
  config.enable_endpoint = settings.end_silence > 0.0f ? 1 : 0;
  config.rule1_min_trailing_silence = 2.4f;
  // The one endpoint rule the user sets. With 0.5, half a second of silence after decoded speech
  // ends the phrase; rule 1 waits 2.4 s even when nothing was decoded, and rule 3 ends a phrase
  // that reaches 20 s.
  config.rule2_min_trailing_silence = settings.end_silence;
  config.rule3_min_utterance_length = 20.0f;
  return config;
}

// Keeps a pointer into model_path, so passing a temporary string would leave the config dangling
// once the full expression ends.
SoSpeakerEmbeddingExtractorConfig extractor_config(const std::string& model_path) {
  SoSpeakerEmbeddingExtractorConfig config{};
  config.model = model_path.c_str();
  config.num_threads = 1;
  config.debug = 0;
  config.provider = "cpu";
  return config;
}

std::unique_ptr<ModelLoader> sherpa_model_loader() { return std::make_unique<SherpaLoader>(); }

}  // namespace kivo::live_engine
