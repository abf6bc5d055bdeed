// Declarations of the sherpa-onnx C interface (1.13.8) that the engine calls; the library ships no header.
// The library copies each config struct whole, so every struct is declared completely, in the library's
// field order, even where the engine leaves fields zero. The ABI test makes the library print back what it
// read from these structs.
#pragma once

#include <cstdint>

extern "C" {

// The config structs hold bare pointers, so copying one copies no text. The strings must stay
// alive at least until the create call that reads them returns.
struct SoTransducer {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SoParaformer {
  const char* encoder;
  const char* decoder;
};
// Shape shared by the single-file model kinds (zipformer2 CTC, NeMo CTC, T-one CTC).
struct SoOneModel {
  const char* model;
};
// Offsets follow from C alignment on LP64: the three nested structs take 48 bytes, and each lone
// int32_t before a pointer is followed by 4 bytes of padding, which brings the total to 136.
// Moving or dropping a field shifts all that come after it.
struct SoOnlineModelConfig {
  SoTransducer transducer;
  SoParaformer paraformer;
  SoOneModel zipformer2_ctc;
  const char* tokens;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  int32_t tokens_buf_size;
  SoOneModel nemo_ctc;
  SoOneModel t_one_ctc;
};
struct SoFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};
struct SoCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};
struct SoHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
// Nested structs are embedded by value: 8 bytes of features, 136 of model config, so
// decoding_method sits at offset 144. Padding after the odd 4-byte fields completes the 272 bytes
// asserted below.
struct SoOnlineRecognizerConfig {
  SoFeatureConfig feat_config;
  SoOnlineModelConfig model_config;
  const char* decoding_method;
  int32_t max_active_paths;
  int32_t enable_endpoint;
  // Rule 1 can fire on silence alone, while rule 2 also needs something to have been recognised;
  // the library prints this as must_contain_nonsilence False and True.
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  SoCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  int32_t hotwords_buf_size;
  SoHomophoneReplacerConfig hr;
};
struct SoSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

// Left incomplete on purpose of the interface: handles can only be held by pointer and must go
// back to the destroy function of their kind.
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;
struct SherpaOnnxSpeakerEmbeddingExtractor;

const char* SherpaOnnxGetVersionStr();
const char* SherpaOnnxGetOnnxruntimeVersionStr();

const SherpaOnnxOnlineRecognizer* SherpaOnnxCreateOnlineRecognizer(const SoOnlineRecognizerConfig*);
void SherpaOnnxDestroyOnlineRecognizer(const SherpaOnnxOnlineRecognizer*);
const SherpaOnnxOnlineStream* SherpaOnnxCreateOnlineStream(const SherpaOnnxOnlineRecognizer*);
void SherpaOnnxDestroyOnlineStream(const SherpaOnnxOnlineStream*);
void SherpaOnnxOnlineStreamAcceptWaveform(const SherpaOnnxOnlineStream*, int32_t sample_rate, const float* samples,
                                          int32_t n);
// Non-zero means enough features are buffered for one decoding step. Decode only while this holds,
// in a loop, because one waveform chunk may allow several steps or none.
int32_t SherpaOnnxIsOnlineStreamReady(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
void SherpaOnnxDecodeOnlineStream(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
// The returned text belongs to the library's allocator, so release it with the function below and
// not with free or delete.
const char* SherpaOnnxGetOnlineStreamResultAsJson(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
void SherpaOnnxDestroyOnlineStreamResultJson(const char*);
int32_t SherpaOnnxOnlineStreamIsEndpoint(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
void SherpaOnnxOnlineStreamReset(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
// No waveform may be accepted after this call; what is still buffered can then be decoded.
void SherpaOnnxOnlineStreamInputFinished(const SherpaOnnxOnlineStream*);

const SherpaOnnxSpeakerEmbeddingExtractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(
    const SoSpeakerEmbeddingExtractorConfig*);
void SherpaOnnxDestroySpeakerEmbeddingExtractor(const SherpaOnnxSpeakerEmbeddingExtractor*);
int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const SherpaOnnxSpeakerEmbeddingExtractor*);
// Gives the same stream type as the recogniser, so it is released with
// SherpaOnnxDestroyOnlineStream.
const SherpaOnnxOnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(
    const SherpaOnnxSpeakerEmbeddingExtractor*);
int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const SherpaOnnxSpeakerEmbeddingExtractor*,
                                                   const SherpaOnnxOnlineStream*);
// Points to as many floats as the Dim function reports; the array carries no length and has its
// own destroy function.
const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const SherpaOnnxSpeakerEmbeddingExtractor*,
                                                                 const SherpaOnnxOnlineStream*);
void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float*);

}  // extern "C"

// Size checks catch a missing or extra field, but two swapped fields of equal width would still
// pass; the ABI test covers that case.
static_assert(sizeof(SoOnlineModelConfig) == 136, "online model config layout (LP64)");
static_assert(sizeof(SoOnlineRecognizerConfig) == 272, "online recognizer config layout (LP64)");
static_assert(sizeof(SoSpeakerEmbeddingExtractorConfig) == 24, "speaker extractor config layout (LP64)");
