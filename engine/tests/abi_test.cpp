/*
 * Checks the hand-written config structs against the real library by running a probe program and
 * searching its stderr for the configuration the library printed. The "markers" mode fills fields
 * with recognisable values to test the layout, and the "engine" mode shows the settings the engine
 * itself uses. Both tests compare text fragments, so they depend on the library's print format.
 */
#include <gtest/gtest.h>

#include "child_process.h"

namespace kivo::live_engine {
namespace {

using testing::run_program;

// The library prints the configuration it read before it checks it; every field must come back from
// the slot it was written to, or the declared structs do not match the library.
TEST(SherpaAbi, EveryRecognizerAndExtractorFieldComesBackInItsSlot) {
  const auto run = run_program({KIVO_ENGINE_ABI_PROBE, "markers"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Stdout must hold the version and nothing else; the configuration print goes to stderr.
  EXPECT_EQ(run.out, "1.13.8\n");
  // The markers differ from the engine's own values, such as 16001 for 16000 and 81 for 80, so a
  // default cannot pass for a value that was read. The two rule_fsts fields get different texts
  // for the same reason. Fragments that span several fields also pin which value belongs to which
  // name.
  for (const char* expected : {
           "sampling_rate=16001, feature_dim=81",
           R"(transducer=OnlineTransducerModelConfig(encoder="mk-encoder", decoder="mk-decoder", joiner="mk-joiner"))",
           R"(paraformer=OnlineParaformerModelConfig(encoder="mk-para-encoder", decoder="mk-para-decoder"))",
           R"(zipformer2_ctc=OnlineZipformer2CtcModelConfig(model="mk-zipformer2"))",
           R"(nemo_ctc=OnlineNeMoCtcModelConfig(model="mk-nemo"))",
           R"(t_one_ctc=OnlineToneCtcModelConfig(model="mk-t-one"))",
           R"(provider="mk-provider")",
           R"(tokens="mk-tokens", num_threads=3)",
           R"(debug=True, model_type="mk-model-type", modeling_unit="mk-unit", bpe_vocab="mk-bpe")",
           "rule1=EndpointRule(must_contain_nonsilence=False, min_trailing_silence=1.25",
           "rule2=EndpointRule(must_contain_nonsilence=True, min_trailing_silence=0.75",
           "min_utterance_length=19.5)",
           R"(ctc_fst_decoder_config=OnlineCtcFstDecoderConfig(graph="mk-graph", max_active=7))",
           "enable_endpoint=True, max_active_paths=5, hotwords_score=2.5",
           R"(hotwords_file="mk-hotwords", decoding_method="mk-method", blank_penalty=0.5)",
           R"(rule_fsts="mk-rule-fsts", rule_fars="mk-rule-fars")",
           R"(hr=HomophoneReplacerConfig(lexicon="mk-lexicon", rule_fsts="mk-hr-fsts"))",
           R"(SpeakerEmbeddingExtractorConfig(model="mk-speaker", num_threads=3, debug=True, )"
           R"(provider="mk-speaker-provider"))",
       })
    EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n--- printed:\n" << run.err;
}

// Only the printed configuration matters here, so the probe has to exit with 0 without a loaded
// model. The closing bracket in "min_utterance_length=20)" keeps a value such as 20.5 from
// matching.
TEST(SherpaAbi, TheEnginesConfigurationReachesTheLibrary) {
  const auto run = run_program({KIVO_ENGINE_ABI_PROBE, "engine"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* expected : {
           "sampling_rate=16000, feature_dim=80",
           R"(encoder="/absent/encoder.onnx", decoder="/absent/decoder.onnx", joiner="/absent/joiner.onnx")",
           R"(provider="cpu")",
           R"(tokens="/absent/tokens.txt", num_threads=2)",
           "min_trailing_silence=2.4",
           "min_trailing_silence=0.75",
           "min_utterance_length=20)",
           "enable_endpoint=True, max_active_paths=4",
           R"(decoding_method="greedy_search")",
       })
    EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n--- printed:\n" << run.err;
}

}  // namespace
}  // namespace kivo::live_engine
