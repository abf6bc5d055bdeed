/*
 * Small helpers for file tests, refusal texts, removal and locking within the process. The locks
 * are returned to the caller, who holds them for the whole load-change-save cycle.
 */
#include "util/files.h"

#include <map>
#include <memory>

#include "util/text.h"

namespace kivo::files {

namespace fs = std::filesystem;

namespace {
// Uses the largest unit that divides evenly: 65536 gives "64 KiB", 1572864 gives "1536 KiB", 1000
// gives "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}
}  // namespace

std::string too_large_text(const fs::path& file, std::uint64_t size, const WholeFile& kind) {
  const std::string limit = size_text(kind.max_bytes);
  // File names may hold arbitrary bytes, while the message must be valid UTF-8.
  std::string out = text::to_valid_utf8(file.native());
  out.append(" is too large to read (")
      .append(std::to_string(size))
      .append(" bytes; ")
      .append(kind.what)
      .append(" is at most ")
      .append(limit)
      .append(")");
  return out;
}

std::string link_refused_text(const fs::path& file) {
  return text::to_valid_utf8(file.native()) + " is a link; a recording's files are read only as files of their own";
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself, so a link to a regular file answers false.
  return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

// The mutex is not recursive: a thread that already holds a folder's lock must not ask for it
// again.
std::unique_lock<std::mutex> lock_folder(const fs::path& folder) {
  static std::mutex table_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::absolute(folder, ec).lexically_normal();
  if (ec) key = folder.lexically_normal();
  // "/rec/a/" has an empty last component and is cut to "/rec/a", so both spellings share one
  // mutex.
  if (!key.empty() && key.filename().empty()) key = key.parent_path();
  std::mutex* m;
  {
    std::lock_guard guard(table_mutex);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    // Entries are never erased, so the pointer stays valid after the table is unlocked. Waiting
    // happens outside that lock, so one busy folder does not block the others.
    m = slot.get();
  }
  return std::unique_lock(*m);
}

std::unique_lock<std::mutex> lock_settings() {
  static std::mutex m;
  return std::unique_lock(m);
}

std::expected<void, IoError> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // never follows symbolic links
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

}  // namespace kivo::files
