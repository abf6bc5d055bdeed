/*
 * Takes the program from its arguments to its exit code: it parses the options, checks the
 * library, finds and loads the models, announces readiness, and then runs either the live streams
 * or the bench. A setup failure ends the run at once with code 1, while workers that died are
 * reported after the run. Errors go both to the line protocol and to the error text.
 */
#include "engine.h"

#include <filesystem>

#include "options.h"
#include "recognition.h"

namespace kivo::live_engine {
namespace {

void report(EngineIo& io, const std::string& text) {
  emit_message(io.output, ErrorMessage{text});
  io.error_text("kivo-live: " + text + "\n");
}

int fail(EngineIo& io, const std::string& text) {
  report(io, text);
  return 1;
}

// A worker that died is fatal once the others have finished what they had.
int fail_if_any(EngineIo& io, const std::vector<std::string>& failures) {
  for (const auto& text : failures) report(io, text);
  return failures.empty() ? 0 : 1;
}

}  // namespace

int run_engine(std::span<const std::string> args, EngineIo& io, ModelLoader& loader) {
  auto parsed = parse_options(args);
  if (!parsed) return fail(io, parsed.error());
  // Answered before the model option is checked, so asking for the version needs no model.
  if (std::holds_alternative<ShowVersion>(*parsed)) {
    io.plain_text(std::string(kVersionText) + "\n");
    return 0;
  }
  const auto& options = std::get<EngineOptions>(*parsed);
  if (!options.model_dir) return fail(io, "--model <dir> is required");
  // A library of another version may read our config structs differently; never hand it one.
  if (auto problem = loader.library_problem()) return fail(io, *problem);

  const std::filesystem::path dir(*options.model_dir);
  RecognizerSettings settings;
  settings.threads = options.threads;
  settings.end_silence = options.end_silence;
  const std::pair<std::string_view, std::string*> parts[] = {
      {"encoder", &settings.encoder}, {"decoder", &settings.decoder}, {"joiner", &settings.joiner}};
  // Each pointer fills its field in `settings`; the first part without a file ends the run, for
  // instance with "no joiner*.onnx".
  for (const auto& [prefix, into] : parts) {
    const auto file = find_model_file(dir, prefix);
    if (!file) return fail(io, "no " + std::string(prefix) + "*.onnx");
    *into = file->string();
  }
  settings.tokens = (dir / "tokens.txt").string();

  auto recognizer = loader.load_recognizer(settings);
  if (!recognizer) return fail(io, "could not load model from " + *options.model_dir);
  std::unique_ptr<SpeakerExtractor> extractor;
  if (options.speaker_model) {
    extractor = loader.load_extractor(*options.speaker_model);
    if (!extractor) return fail(io, "could not load speaker model " + *options.speaker_model);
  }

  // Sent only once all requested models are loaded, and before the bench files are read, so a bad
  // WAV is reported after the ready line. The dimension is none without a speaker model.
  emit_message(io.output, ReadyMessage{"sherpa-onnx", model_name(*options.model_dir),
                                       extractor ? std::optional(extractor->dim()) : std::nullopt});

  std::vector<std::string> failures;
  if (options.bench_files.empty()) {
    failures = run_live(io.input, io.output, *recognizer, extractor.get());
  } else {
    auto audio = load_bench_wavs(options.bench_files);
    if (!audio) return fail(io, audio.error());
    failures = run_bench(*audio, options.realtime, *recognizer, extractor.get(), io.output, io.clock);
  }
  // The runs borrow both models by reference or raw pointer, so the release must stay after them.
  extractor.reset();
  recognizer.reset();
  return fail_if_any(io, failures);
}

}  // namespace kivo::live_engine
