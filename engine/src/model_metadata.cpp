/*
 * Checks that model files carry the metadata their kind needs and words the first problem found.
 * The two functions that take paths read the files into summaries and pass these to the two
 * metadata checks, which compare them with the key tables below. Nothing is cached or changed, so
 * the checks can run in any order.
 */
#include "model_metadata.h"

#include <string_view>
#include <vector>

namespace kivo::live_engine {
namespace {

using Keys = std::vector<std::string_view>;

// A model type and the keys it needs. `name` is compared exactly with the value in the metadata,
// and the views point at string literals, so they stay valid.
struct Kind {
  std::string_view name;
  Keys keys;
};

// What each model type's loader reads (found by taking the keys away one by one).
const std::vector<Kind> kTransducerEncoders = {
    {"conformer",
     {"num_encoder_layers", "T", "decode_chunk_len", "left_context", "encoder_dim", "pad_length", "cnn_module_kernel"}},
    {"lstm", {"num_encoder_layers", "T", "decode_chunk_len", "rnn_hidden_size", "d_model"}},
    {"zipformer",
     {"encoder_dims", "attention_dims", "num_encoder_layers", "cnn_module_kernels", "left_context_len", "T",
      "decode_chunk_len"}},
    {"zipformer2",
     {"encoder_dims", "query_head_dims", "value_head_dims", "num_heads", "num_encoder_layers", "cnn_module_kernels",
      "left_context_len", "T", "decode_chunk_len"}},
};
const Keys kTransducerDecoder = {"vocab_size", "context_size"};
// Looked up in the encoder, although it includes vocab_size, which the other transducers carry in
// the decoder.
const Keys kNemoEncoder = {"vocab_size",
                           "window_size",
                           "chunk_shift",
                           "subsampling_factor",
                           "pred_rnn_layers",
                           "pred_hidden",
                           "cache_last_channel_dim1",
                           "cache_last_channel_dim2",
                           "cache_last_channel_dim3",
                           "cache_last_time_dim1",
                           "cache_last_time_dim2",
                           "cache_last_time_dim3"};
// The first two need the same keys; nemo needs feature and window sizes instead of
// normalize_samples.
const std::vector<Kind> kSpeakerFrameworks = {
    {"wespeaker", {"output_dim", "sample_rate", "normalize_samples", "language"}},
    {"3d-speaker", {"output_dim", "sample_rate", "normalize_samples", "language"}},
    {"nemo", {"output_dim", "feat_dim", "sample_rate", "window_size_ms", "window_stride_ms", "language"}},
};

// The library takes an empty value for a missing one.
std::string_view value_of(const OnnxModelSummary& model, std::string_view key) {
  // The map is keyed by std::string with the default comparison, so the view has to be copied for
  // the lookup. The returned view points into the model's metadata and must not outlive it.
  const auto found = model.metadata.find(std::string(key));
  return found == model.metadata.end() ? std::string_view() : std::string_view(found->second);
}

// Reports the first missing key in table order, for instance "encoder lacks the metadata T". The
// role only words the message.
std::optional<std::string> missing_key(const OnnxModelSummary& model, std::string_view role, const Keys& keys) {
  for (const auto key : keys)
    if (value_of(model, key).empty()) return std::string(role) + " lacks the metadata " + std::string(key);
  return std::nullopt;
}

// The keys of the kind named by the model's `type_key`, or what is wrong with that name.
std::optional<std::string> kind_problem(const OnnxModelSummary& model, std::string_view role, std::string_view type_key,
                                        const std::vector<Kind>& kinds) {
  const auto type = value_of(model, type_key);
  if (type.empty()) return std::string(role) + " lacks the metadata " + std::string(type_key);
  // The first kind with this name decides, so names must be unique within a table. An lstm encoder
  // without d_model gives "encoder lacks the metadata d_model"; a type not in the table is named
  // in the message below.
  for (const auto& kind : kinds)
    if (kind.name == type) return missing_key(model, role, kind.keys);
  return std::string(role) + " has the unknown " + std::string(type_key) + " " + std::string(type);
}

}  // namespace

std::optional<std::string> transducer_metadata_problem(const OnnxModelSummary& encoder,
                                                       const OnnxModelSummary& decoder) {
  // This must come before the model type check, which would reject such an encoder for having no
  // model_type. The decoder's own keys are not checked on this path.
  if (decoder.graph_outputs > 1) return missing_key(encoder, "encoder", kNemoEncoder);
  if (auto problem = kind_problem(encoder, "encoder", "model_type", kTransducerEncoders)) return problem;
  return missing_key(decoder, "decoder", kTransducerDecoder);
}

std::optional<std::string> speaker_metadata_problem(const OnnxModelSummary& model) {
  return kind_problem(model, "speaker model", "framework", kSpeakerFrameworks);
}

std::optional<std::string> transducer_files_problem(const std::string& encoder, const std::string& decoder,
                                                    const std::string& joiner) {
  // read_onnx_model also gives none for a path that is missing or not a regular file, so the
  // message covers those cases too. The files are tried in order and the first bad one is named.
  const auto encoder_model = read_onnx_model(encoder);
  if (!encoder_model) return encoder + " is not an ONNX model";
  const auto decoder_model = read_onnx_model(decoder);
  if (!decoder_model) return decoder + " is not an ONNX model";
  // The joiner only has to parse as a model; none of its metadata is checked.
  if (!read_onnx_model(joiner)) return joiner + " is not an ONNX model";
  return transducer_metadata_problem(*encoder_model, *decoder_model);
}

std::optional<std::string> speaker_model_problem(const std::string& path) {
  const auto model = read_onnx_model(path);
  // Keeps the dereference below valid, and lets the message name the file rather than a key.
  if (!model) return path + " is not an ONNX model";
  return speaker_metadata_problem(*model);
}

}  // namespace kivo::live_engine
