#pragma once
// The live model set (four files of the streaming speech model and the optional speaker model),
// the check of each file against its pinned size and SHA-256 with a stamp that spares hashing an
// unchanged file again, where the live engine program lies, and the command line that starts it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"

namespace kivo::live {

struct LiveModelEntry {
  std::string path;    // relative to the live model folder, '/' between parts
  std::string url;     // a whole "https://" address, or a suffix of the set's base address
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

inline constexpr const char* kSpeechModelDir = "nemotron-streaming-en-0.6b-int8";
inline constexpr const char* kSpeakerModelFile = "wespeaker_en_voxceleb_resnet34_LM.onnx";
inline constexpr const char* kStampSuffix = ".verified";
inline constexpr std::size_t kSpeechModelRows = 4;  // rows 1-4; row 5 is the speaker model

struct LiveModelSet {
  std::string base_url;                 // where the speech model's files are published, pinned to one revision
  std::vector<LiveModelEntry> entries;  // tokens, decoder, joiner, encoder, speaker model
};

// The set this build pins (addresses and digests are build settings).
const LiveModelSet& live_model_set();

// The row's address: its `url` unchanged when it begins "https://", else the base followed by it.
std::string live_model_url(const LiveModelEntry& entry);
std::string live_model_url(const LiveModelEntry& entry, std::string_view base_url);

// models base / "models" / "live".
std::filesystem::path live_model_dir(const std::filesystem::path& models_base);

using FileHasher = std::function<std::expected<std::string, IoError>(const std::filesystem::path&)>;

// True when the row's file is there with the row's size and digest. A file of another size is
// left alone (a partial download); one with the wrong digest is removed with its stamp. An
// unchanged file with its stamp is not read again.
bool verify_live_model_file(const std::filesystem::path& live_dir, const LiveModelEntry& entry);
bool verify_live_model_file(const std::filesystem::path& live_dir, const LiveModelEntry& entry, const FileHasher& hash);

// Records that the row's file, as it is now, has the row's digest, so the next verification
// need not read it. Only for a caller that has just checked the digest itself (a download that
// hashed the bytes as they arrived); a failure to write the stamp is ignored.
void stamp_live_model_file(const std::filesystem::path& live_dir, const LiveModelEntry& entry);

// "kivo-live" beside the running executable, when something is there.
std::optional<std::filesystem::path> live_engine_exe_path();
std::optional<std::filesystem::path> live_engine_exe_path(const std::optional<std::filesystem::path>& running_exe);

struct LiveEngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  bool operator==(const LiveEngineCommand&) const = default;
};

// What live_engine_command looks at; tests hand in their own.
struct LiveEngineSources {
  std::optional<std::filesystem::path> engine;  // the executable; none: not installed
  std::vector<LiveModelEntry> entries;
  FileHasher hash;
};
LiveEngineSources installed_live_engine_sources();

// The engine's command line once the engine and the four speech model files are ready; with
// speakers wanted and the speaker model ready, it also names that model.
std::optional<LiveEngineCommand> live_engine_command(const std::filesystem::path& models_base, bool speakers);
std::optional<LiveEngineCommand> live_engine_command(const std::filesystem::path& models_base, bool speakers,
                                                     const LiveEngineSources& sources);

}  // namespace kivo::live
