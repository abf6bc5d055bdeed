#include "commands/folders.h"

#include "storage/merging.h"
#include "storage/recording.h"

namespace kivo::commands {

std::expected<std::filesystem::path, std::string> recording_folder(const std::filesystem::path& storage_root,
                                                                   std::string_view dir_name) {
  auto dir = resolve_recording_dir(storage_root, dir_name);
  if (dir) return *dir;
  if (dir.error().kind == MergeError::Kind::NotFound) {
    return storage_root / kRecordingsDir / std::filesystem::path(std::string(dir_name));
  }
  return std::unexpected(dir.error().to_string());
}

}  // namespace kivo::commands
