/*
 * Checks the reading of ONNX files and the judgement on whether their metadata suffices for the
 * speech library. Small helpers build protobuf bytes by hand, the OnnxFiles fixture writes them to
 * temporary files, and read_onnx_model turns each file into a summary of metadata and output
 * count, or into nothing if it is malformed. The generated models and their bare copies take the
 * same path from disk. The later tests skip files altogether and pass hand-built summaries to the
 * metadata checks, which answer with nullopt for a fit model or with a text naming the problem.
 */
#include "onnx_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "model_metadata.h"
#include "temp_dir.h"

namespace kivo::live_engine {
namespace {

using Metadata = std::map<std::string, std::string>;

const std::filesystem::path kModels = KIVO_ENGINE_TEST_MODELS;
const std::filesystem::path kBareModels = KIVO_ENGINE_TEST_BARE_MODELS;

// Protobuf wire pieces, for models made by hand.
std::string varint(std::uint64_t value) {
  std::string bytes;
  do {
    bytes += static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    value >>= 7;
  } while (value != 0);
  return bytes;
}
// The field number sits above the three bits of the wire type. Field 14 with type 2 is 0x72; from
// field 16 on the key takes two bytes, so field 21 with type 1 is 0xA9 0x01.
std::string key(int field, int wire) { return varint(static_cast<std::uint64_t>(field) << 3 | wire); }
// Wire type 2 is used for strings and nested messages alike, so calls can be nested: the inner
// result is the payload of the outer. Field 2 with "g" gives 0x12 0x01 'g'.
std::string delimited(int field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}
const std::string kIrVersion = key(1, 0) + varint(8);
// A graph in field 7 with a name and one output in field 12, the least that makes graph_outputs 1.
// Together with the IR version it is a model the reader accepts.
const std::string kGraph = delimited(7, delimited(2, "g") + delimited(12, delimited(1, "out")));

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class OnnxFiles : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    // The counter gives each call in a test its own file, so an earlier model is not overwritten.
    const auto path = temp_.path() / ("model" + std::to_string(++written_) + ".onnx");
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the path is handed to the reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  testing::TempDir temp_;
  int written_ = 0;
};

TEST_F(OnnxFiles, ReadsTheMetadataAndOutputsOfModelsTheOnnxLibraryWrote) {
  // The maps are compared whole, so an additional key in a generated model fails just as a missing
  // one does. Each result is asserted before it is dereferenced.
  const auto encoder = read_onnx_model(kModels / "encoder.onnx");
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->metadata, (Metadata{{"model_type", "lstm"},
                                         {"num_encoder_layers", "1"},
                                         {"T", "36"},
                                         {"decode_chunk_len", "32"},
                                         {"rnn_hidden_size", "4"},
                                         {"d_model", "4"}}));
  EXPECT_EQ(encoder->graph_outputs, 3u);
  const auto decoder = read_onnx_model(kModels / "decoder.onnx");
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->metadata, (Metadata{{"vocab_size", "3"}, {"context_size", "2"}}));
  EXPECT_EQ(decoder->graph_outputs, 1u);
  const auto speaker = read_onnx_model(kModels / "speaker.onnx");
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->metadata, (Metadata{{"framework", "wespeaker"},
                                         {"output_dim", "64"},
                                         {"sample_rate", "16000"},
                                         {"normalize_samples", "1"},
                                         {"language", "English"}}));
  // A model without metadata is still well-formed: reading succeeds with an empty map. Finding it
  // unfit is the task of the checks in the next test.
  for (const char* name : {"encoder.onnx", "joiner.onnx", "speaker.onnx"}) {
    const auto bare = read_onnx_model(kBareModels / name);
    ASSERT_TRUE(bare) << name;
    EXPECT_TRUE(bare->metadata.empty()) << name;
  }
}

// Goes from files to verdict in one call. Each failing case swaps a single file for its bare copy,
// and the text names the first key found missing, such as model_type for the encoder.
TEST_F(OnnxFiles, TheGeneratedModelsAreFitAndTheirBareCopiesAreNot) {
  const auto in = [](const std::filesystem::path& dir, const char* name) { return (dir / name).string(); };
  EXPECT_EQ(
      transducer_files_problem(in(kModels, "encoder.onnx"), in(kModels, "decoder.onnx"), in(kModels, "joiner.onnx")),
      std::nullopt);
  EXPECT_EQ(speaker_model_problem(in(kModels, "speaker.onnx")), std::nullopt);
  EXPECT_EQ(transducer_files_problem(in(kBareModels, "encoder.onnx"), in(kModels, "decoder.onnx"),
                                     in(kModels, "joiner.onnx")),
            "encoder lacks the metadata model_type");
  EXPECT_EQ(transducer_files_problem(in(kModels, "encoder.onnx"), in(kBareModels, "decoder.onnx"),
                                     in(kModels, "joiner.onnx")),
            "decoder lacks the metadata vocab_size");
  EXPECT_EQ(speaker_model_problem(in(kBareModels, "speaker.onnx")), "speaker model lacks the metadata framework");
  // A text file in the joiner's place shows that the third file is opened and parsed too, not only
  // the two whose metadata are needed.
  const auto tokens = in(kModels, "tokens.txt");
  EXPECT_EQ(transducer_files_problem(in(kModels, "encoder.onnx"), in(kModels, "decoder.onnx"), tokens),
            tokens + " is not an ONNX model");
  EXPECT_EQ(speaker_model_problem(tokens), tokens + " is not an ONNX model");
}

TEST_F(OnnxFiles, AHandMadeModelKeepsItsLastValueOfAKey) {
  // One metadata entry: field 14 holding the key in field 1 and the value in field 2.
  const auto entry = [](const std::string& k, const std::string& v) {
    return delimited(14, delimited(1, k) + delimited(2, v));
  };
  // Fields in any order, unknown ones and fixed-width ones between them.
  const auto model = read_onnx_model(write(entry("a", "1") + kGraph + key(21, 1) + std::string(8, 'x') + kIrVersion +
                                           key(22, 5) + "abcd" + entry("a", "2") + entry("b", std::string(300, 'v'))));
  // Getting this far means that the reader skipped exactly 8 bytes for wire type 1 and 4 for wire
  // type 5; one byte more or less would make the next key nonsense. The value of 300 characters
  // needs a two-byte length.
  ASSERT_TRUE(model);
  EXPECT_EQ(model->metadata, (Metadata{{"a", "2"}, {"b", std::string(300, 'v')}}));
  EXPECT_EQ(model->graph_outputs, 1u);
}

TEST_F(OnnxFiles, RefusesWhatIsNotAWellFormedModel) {
  const std::string encoder = read_file(kModels / "encoder.onnx");
  // The IR version and the graph form a valid model together, so the cases that append to both
  // fail only because of what is appended. In "a length past its message" the graph is 2 bytes
  // long and claims an output of 50; the 60 bytes behind it keep that length inside the file, so
  // comparing with the file's end alone would not catch it. A 64-bit varint has at most ten bytes,
  // hence the case with eleven.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"text", "this is not an onnx model"},
      {"half a model", encoder.substr(0, encoder.size() / 2)},
      {"a key without its value", encoder + key(3, 2)},
      {"no graph", kIrVersion},
      {"no IR version", kGraph},
      {"IR version as bytes", delimited(1, "8") + kGraph},
      {"graph as a number", kIrVersion + key(7, 0) + varint(1)},
      {"a length past the end", kIrVersion + kGraph + key(14, 2) + varint(1000) + "short"},
      {"a length past its message", kIrVersion + delimited(7, key(12, 2) + varint(50)) + std::string(60, 'x')},
      {"a varint of eleven bytes", kIrVersion + kGraph + key(20, 0) + std::string(10, '\xff') + '\x01'},
      {"field number 0", kIrVersion + kGraph + key(0, 0) + varint(1)},
      {"a group", kIrVersion + kGraph + key(9, 3) + key(9, 4)},
  };
  for (const auto& [what, bytes] : cases) EXPECT_EQ(read_onnx_model(write(bytes)), std::nullopt) << what;
  EXPECT_EQ(read_onnx_model(temp_.path() / "absent.onnx"), std::nullopt);
  EXPECT_EQ(read_onnx_model(temp_.path()), std::nullopt);    // a folder
  EXPECT_TRUE(read_onnx_model(write(kIrVersion + kGraph)));  // the smallest model, for contrast
}

// One output is the default because two outputs of the decoder mark the NeMo kind.
OnnxModelSummary with(Metadata metadata, std::size_t outputs = 1) { return {std::move(metadata), outputs}; }

// Complete sets of keys, one for each kind of encoder. The tests take a single key away or change
// it, so each failure has one cause.
const Metadata kLstm = {{"model_type", "lstm"},     {"num_encoder_layers", "1"}, {"T", "36"},
                        {"decode_chunk_len", "32"}, {"rnn_hidden_size", "4"},    {"d_model", "4"}};
const Metadata kZipformer2 = {
    {"model_type", "zipformer2"},    {"encoder_dims", "192,256"},    {"query_head_dims", "32,32"},
    {"value_head_dims", "12,12"},    {"num_heads", "4,4"},           {"num_encoder_layers", "2,2"},
    {"cnn_module_kernels", "31,31"}, {"left_context_len", "128,64"}, {"T", "45"},
    {"decode_chunk_len", "32"}};
// Has no model_type. The kind is recognised by the decoder's two outputs, not by anything in this
// map.
const Metadata kNemo = {{"vocab_size", "1025"},
                        {"window_size", "57"},
                        {"chunk_shift", "48"},
                        {"subsampling_factor", "8"},
                        {"pred_rnn_layers", "2"},
                        {"pred_hidden", "640"},
                        {"cache_last_channel_dim1", "24"},
                        {"cache_last_channel_dim2", "70"},
                        {"cache_last_channel_dim3", "1024"},
                        {"cache_last_time_dim1", "24"},
                        {"cache_last_time_dim2", "1024"},
                        {"cache_last_time_dim3", "8"}};
const Metadata kDecoder = {{"vocab_size", "500"}, {"context_size", "2"}};

// Works on a copy, so the shared sets stay as they are. nullopt, written {} by the callers,
// removes the key, while "" keeps it with an empty value; both are expected to be reported as
// lacking.
Metadata change(Metadata metadata, const std::string& key, std::optional<std::string> value) {
  if (value)
    metadata[key] = *value;
  else
    metadata.erase(key);
  return metadata;
}

TEST(ModelMetadata, TransducersOfEveryKindTheLibraryKnows) {
  struct Case {
    const char* what;
    OnnxModelSummary encoder;
    OnnxModelSummary decoder;
    std::optional<std::string> problem;
  };
  // The decoder's output count decides which keys the encoder needs. The same NeMo encoder is fit
  // beside two outputs, but beside a decoder with one it is asked for model_type. After that the
  // model_type picks the list: lstm keys labelled zipformer2 fail at encoder_dims.
  const Case cases[] = {
      {"lstm", with(kLstm), with(kDecoder), std::nullopt},
      {"zipformer2", with(kZipformer2), with(kDecoder), std::nullopt},
      // The desktop's model: a decoder of two outputs and an encoder without a model type.
      {"NeMo", with(kNemo), with({}, 2), std::nullopt},
      {"NeMo short of a key", with(change(kNemo, "cache_last_time_dim3", {})), with({}, 2),
       "encoder lacks the metadata cache_last_time_dim3"},
      {"NeMo encoder, one-output decoder", with(kNemo), with(kDecoder), "encoder lacks the metadata model_type"},
      {"lstm short of a key", with(change(kLstm, "d_model", {})), with(kDecoder), "encoder lacks the metadata d_model"},
      {"zipformer2 short of a key", with(change(kZipformer2, "num_heads", {})), with(kDecoder),
       "encoder lacks the metadata num_heads"},
      {"lstm keys on a zipformer2", with(change(kLstm, "model_type", "zipformer2")), with(kDecoder),
       "encoder lacks the metadata encoder_dims"},
      {"an empty value", with(change(kLstm, "T", "")), with(kDecoder), "encoder lacks the metadata T"},
      {"an unknown model type", with(change(kLstm, "model_type", "bogus")), with(kDecoder),
       "encoder has the unknown model_type bogus"},
      {"decoder short of a key", with(kLstm), with(change(kDecoder, "context_size", {})),
       "decoder lacks the metadata context_size"},
  };
  for (const auto& c : cases) EXPECT_EQ(transducer_metadata_problem(c.encoder, c.decoder), c.problem) << c.what;
}

TEST(ModelMetadata, SpeakerModelsOfEveryFrameworkTheLibraryKnows) {
  const Metadata wespeaker = {{"framework", "wespeaker"},
                              {"output_dim", "256"},
                              {"sample_rate", "16000"},
                              {"normalize_samples", "0"},
                              {"language", "English"}};
  const Metadata nemo = {{"framework", "nemo"},    {"output_dim", "192"},    {"feat_dim", "80"},
                         {"sample_rate", "16000"}, {"window_size_ms", "25"}, {"window_stride_ms", "10"},
                         {"language", "English"}};
  // The 3d-speaker framework is content with the wespeaker keys, while nemo has window keys of its
  // own. The framework is needed before a list can be chosen, so its absence is reported as such.
  const std::pair<Metadata, std::optional<std::string>> cases[] = {
      {wespeaker, std::nullopt},
      {change(wespeaker, "framework", "3d-speaker"), std::nullopt},
      {nemo, std::nullopt},
      {change(wespeaker, "language", {}), "speaker model lacks the metadata language"},
      {change(nemo, "window_stride_ms", ""), "speaker model lacks the metadata window_stride_ms"},
      {change(wespeaker, "framework", {}), "speaker model lacks the metadata framework"},
      {change(wespeaker, "framework", "pyannote"), "speaker model has the unknown framework pyannote"},
  };
  // A failing case prints its output_dim to tell the sets apart. at() throws on a missing key, so
  // each case has to keep that one.
  for (const auto& [metadata, problem] : cases)
    EXPECT_EQ(speaker_metadata_problem(with(metadata)), problem) << metadata.at("output_dim");
}

}  // namespace
}  // namespace kivo::live_engine
