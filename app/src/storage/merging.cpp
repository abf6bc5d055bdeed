#include "storage/merging.h"

#include "storage/recording.h"
#include "util/io_error.h"

namespace kivo {

namespace fs = std::filesystem;

std::string MergeError::to_string() const {
  switch (kind) {
    case Kind::TooFewRecordings: return "Select at least two recordings to merge";
    case Kind::InvalidName: return "Invalid recording name: " + detail;
    case Kind::NotFound: return "Recording not found: " + detail;
    case Kind::AlreadyMerged: return detail + " is already part of a merged recording";
    case Kind::HasVideo: return detail + " has screen video; merging video isn't supported yet";
    case Kind::StillRecording: return detail + " is still recording";
    case Kind::NoDuration: return detail + " has no duration (it may not have finished saving)";
    case Kind::MergedExists: return "A merged recording already exists: " + detail;
    case Kind::NotMerged: return detail + " is not a merged recording";
    case Kind::InconsistentMerge:
      return "Merged recording " + detail + " has inconsistent merge data, so the merge can't be undone safely";
    case Kind::PartMissing: return "Original recording " + detail + " is missing, so the merge can't be undone safely";
    case Kind::StillProcessing: return detail + " is still being processed \u2014 try again in a moment";
    case Kind::AudioFailed: return "Audio processing failed: " + detail;
    case Kind::FileError: return "File error: " + detail;
  }
  return detail;
}

namespace {
bool has_control_character(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}
}  // namespace

std::expected<fs::path, MergeError> resolve_recording_dir(const fs::path& storage_root, std::string_view name) {
  using K = MergeError::Kind;
  const std::string carried(name);
  if (name.empty() || name == "." || name == "..") return std::unexpected(MergeError::make(K::InvalidName, carried));
  if (name.find_first_of("/\\:") != std::string_view::npos || has_control_character(name)) {
    return std::unexpected(MergeError::make(K::InvalidName, carried));
  }
  if (name.find("..") != std::string_view::npos) return std::unexpected(MergeError::make(K::InvalidName, carried));

  const fs::path recordings = storage_root / kRecordingsDir;
  const fs::path path = recordings / fs::path(carried);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::unexpected(MergeError::make(K::NotFound, carried));
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(MergeError::make(K::FileError, IoError::from_error_code(ec).to_string()));
  fs::path real_recordings = fs::canonical(recordings, ec);
  if (ec) return std::unexpected(MergeError::make(K::FileError, IoError::from_error_code(ec).to_string()));
  if (!real.has_parent_path() || real.parent_path() != real_recordings) {
    return std::unexpected(MergeError::make(K::InvalidName, carried));
  }
  return path;
}

}  // namespace kivo
