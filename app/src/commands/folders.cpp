/*
 * Turns a folder name into a path in two steps: the resolver accepts or refuses the name, then the
 * entry on disk decides `found`. existing_recording_folder builds on recording_folder and makes a
 * missing folder an error. offered_to_pages judges a name alone and remembers, across threads,
 * which ones it has logged.
 */
#include "commands/folders.h"

#include <mutex>
#include <unordered_set>

#include "storage/merging.h"
#include "storage/recording.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::commands {

namespace fs = std::filesystem;

std::expected<NamedFolder, std::string> recording_folder(const fs::path& storage_root, std::string_view dir_name) {
  NamedFolder named{storage_root / kRecordingsDir / fs::path(std::string(dir_name))};
  auto dir = resolve_recording_dir(storage_root, dir_name);
  if (!dir) {
    // Not an error here: the joined path goes back with `found` still false, so each caller words
    // its own answer.
    if (dir.error().kind == MergeError::Kind::NotFound) return named;
    return std::unexpected(dir.error().to_string());
  }
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a directory is not `found`; neither is an
  // entry whose status cannot be read.
  const auto own = fs::symlink_status(*dir, ec);
  named.found = !ec && own.type() == fs::file_type::directory && !dir_name.ends_with(kStagingSuffix);
  return named;
}

std::expected<fs::path, std::string> existing_recording_folder(const fs::path& storage_root,
                                                               std::string_view dir_name) {
  auto named = recording_folder(storage_root, dir_name);
  if (!named) return std::unexpected(named.error());
  if (!named->found)
    return std::unexpected(MergeError::make(MergeError::Kind::NotFound, std::string(dir_name)).to_string());
  return std::move(named->path);
}

bool offered_to_pages(std::string_view folder_name) {
  const bool utf8 = text::is_valid_utf8(folder_name);
  if (utf8 && valid_recording_name(folder_name)) return true;
  static std::mutex mutex;
  static std::unordered_set<std::string> told;
  {
    std::lock_guard g(mutex);
    // emplace reports false for a name already in the set, so a repeat skips the log.
    if (!told.emplace(folder_name).second) return false;
  }
  log::get("kivo_lib::commands")
      ->warn("The folder {} is left out of the library: {}", text::to_valid_utf8(folder_name),
             utf8 ? "no recording can be opened by that name (it holds '/', '\\', ':', '..' or a control character)"
                  : "its name is not valid UTF-8");
  return false;
}

}  // namespace kivo::commands
