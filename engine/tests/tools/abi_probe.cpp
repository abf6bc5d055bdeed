// Hands the sherpa-onnx library configs with debug on, so that it prints back on standard error what it
// read from each field. "markers" fills every field with a distinct value; "engine" sends the engine's
// own configs for made-up paths. The files do not exist, so nothing is loaded.
#include <cstdio>
#include <cstring>
#include <string>

#include "sherpa_backend.h"
#include "sherpa_onnx_c_api.h"

namespace {

void markers() {
  SoOnlineRecognizerConfig c{};
  c.feat_config = {16001, 81};
  SoOnlineModelConfig& m = c.model_config;
  m.transducer = {"mk-encoder", "mk-decoder", "mk-joiner"};
  m.paraformer = {"mk-para-encoder", "mk-para-decoder"};
  m.zipformer2_ctc = {"mk-zipformer2"};
  m.tokens = "mk-tokens";
  m.num_threads = 3;
  m.provider = "mk-provider";
  m.debug = 1;
  m.model_type = "mk-model-type";
  m.modeling_unit = "mk-unit";
  m.bpe_vocab = "mk-bpe";
  m.nemo_ctc = {"mk-nemo"};
  m.t_one_ctc = {"mk-t-one"};
  c.decoding_method = "mk-method";
  c.max_active_paths = 5;
  c.enable_endpoint = 1;
  c.rule1_min_trailing_silence = 1.25f;
  c.rule2_min_trailing_silence = 0.75f;
  c.rule3_min_utterance_length = 19.5f;
  c.hotwords_file = "mk-hotwords";
  c.hotwords_score = 2.5f;
  c.ctc_fst_decoder_config = {"mk-graph", 7};
  c.rule_fsts = "mk-rule-fsts";
  c.rule_fars = "mk-rule-fars";
  c.blank_penalty = 0.5f;
  c.hr = {"mk-dict", "mk-lexicon", "mk-hr-fsts"};
  SherpaOnnxCreateOnlineRecognizer(&c);
  const SoSpeakerEmbeddingExtractorConfig s{"mk-speaker", 3, 1, "mk-speaker-provider"};
  SherpaOnnxCreateSpeakerEmbeddingExtractor(&s);
}

void engine() {
  kivo::live_engine::RecognizerSettings settings;
  settings.encoder = "/absent/encoder.onnx";
  settings.decoder = "/absent/decoder.onnx";
  settings.joiner = "/absent/joiner.onnx";
  settings.tokens = "/absent/tokens.txt";
  settings.threads = 2;
  settings.end_silence = 0.75f;
  settings.debug = true;
  const auto config = kivo::live_engine::recognizer_config(settings);
  SherpaOnnxCreateOnlineRecognizer(&config);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "markers") == 0) {
    markers();
  } else if (argc == 2 && std::strcmp(argv[1], "engine") == 0) {
    engine();
  } else {
    return 2;
  }
  std::printf("%s\n", SherpaOnnxGetVersionStr());
  return 0;
}
