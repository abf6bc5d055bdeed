#pragma once
// Test material for the transcription tests: scripted whisper models and voice-activity files
// made by tools/, audio made with sox, and program folders that hold the real or the fake
// whisper-cli for EngineEnv::program_dir.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_support.h"
#include "transcription/engine.h"

namespace kivo::testing {

inline std::filesystem::path real_whisper_cli() { return KIVO_WHISPER_CLI; }
inline std::filesystem::path fake_whisper_cli() { return fakes_dir() / "whisper-cli"; }

// Runs a helper of the tests and fails the test when it does not succeed.
inline void run_ok(const std::filesystem::path& program, std::vector<std::string> args) {
  auto out = platform::run_collect(platform::Command{program, std::move(args), std::nullopt}, std::chrono::minutes(2));
  ASSERT_TRUE(out) << program << ": " << out.error().to_string();
  ASSERT_TRUE(out->status.success()) << program << " " << out->status.to_string() << "\n" << out->stderr_data;
}

// A whisper model that "hears" exactly `segments` ("start:end:words") in `language`.
inline std::filesystem::path make_whisper_model(const std::filesystem::path& dir, const std::string& language,
                                                const std::vector<std::string>& segments,
                                                const std::string& file = "ggml-scripted.bin") {
  std::filesystem::path out = dir / file;
  std::vector<std::string> args = {std::string(KIVO_TRANSCRIPTION_TOOLS) + "/make_whisper_model.py", out.string(),
                                   language};
  args.insert(args.end(), segments.begin(), segments.end());
  run_ok(KIVO_DEBIAN_PYTHON, args);
  return out;
}

// A Silero file that finds speech everywhere (bias 5) or nowhere (-5), under the name
// whisper-cli users look for.
inline std::filesystem::path make_vad_model(const std::filesystem::path& dir, double bias) {
  std::filesystem::path out = dir / transcription::kVadModelFile;
  run_ok(KIVO_DEBIAN_PYTHON,
         {std::string(KIVO_TRANSCRIPTION_TOOLS) + "/make_vad_model.py", out.string(), std::to_string(bias)});
  return out;
}

// 16 kHz mono 16-bit audio from a sox effect chain ("synth 3 sine 440 vol -30dB"), made the
// same on every run.
inline void make_audio(const std::filesystem::path& out, const std::vector<std::string>& effects) {
  std::vector<std::string> args = {"-R", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", out.string()};
  args.insert(args.end(), effects.begin(), effects.end());
  run_ok("sox", args);
}
inline void make_tone(const std::filesystem::path& out, double seconds, double peak_db = -20.0) {
  make_audio(out, {"synth", std::to_string(seconds), "sine", "440", "vol", std::to_string(peak_db) + "dB"});
}
inline void make_silence(const std::filesystem::path& out, double seconds) {
  make_audio(out, {"trim", "0", std::to_string(seconds)});
}

// A folder that plays the running program's folder: whisper-cli in it links to `program`.
class ProgramDir {
 public:
  explicit ProgramDir(const std::filesystem::path& program) {
    if (!program.empty()) std::filesystem::create_symlink(program, dir_ / "whisper-cli");
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  transcription::EngineEnv env() const {
    transcription::EngineEnv e;
    std::filesystem::path p = dir_.path();
    e.program_dir = [p] { return std::optional<std::filesystem::path>(p); };
    return e;
  }

 private:
  TempDir dir_;
  // The tiny test models give whisper-cli's OpenMP threads almost nothing to compute, so on a busy
  // machine their spin-waiting dominates and a 0.2 s run takes half a minute. whisper-cli inherits
  // this from the test process.
  EnvGuard passive_threads_{"OMP_WAIT_POLICY", "passive"};
};

// Fails the test at once when the cached whisper-cli is missing.
#define KIVO_REQUIRE_WHISPER_CLI()                                             \
  ASSERT_TRUE(std::filesystem::exists(::kivo::testing::real_whisper_cli()))    \
      << "whisper-cli is not built at " << ::kivo::testing::real_whisper_cli() \
      << ": run scripts/deps/whisper-cli.sh from the repository root"

}  // namespace kivo::testing
