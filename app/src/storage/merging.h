#pragma once
// Turning folder names from the pages into recording folders, and the errors of merging.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo {

struct MergeError {
  enum class Kind {
    TooFewRecordings,
    InvalidName,
    NotFound,
    AlreadyMerged,
    HasVideo,
    StillRecording,
    NoDuration,
    MergedExists,
    NotMerged,
    InconsistentMerge,
    PartMissing,
    StillProcessing,
    AudioFailed,
    FileError,
  };
  Kind kind = Kind::FileError;
  std::string detail;  // the carried text, inserted unchanged into the display text

  static MergeError make(Kind kind, std::string detail = {}) { return MergeError{kind, std::move(detail)}; }
  std::string to_string() const;
  bool operator==(const MergeError&) const = default;
};

// root/recordings/name for a name that stays inside the recordings folder. Refused: empty
// names, "." and "..", names holding '/', '\\', ':' or "..", control characters (NUL included),
// and links that lead out of the folder.
std::expected<std::filesystem::path, MergeError> resolve_recording_dir(const std::filesystem::path& storage_root,
                                                                       std::string_view name);

}  // namespace kivo
