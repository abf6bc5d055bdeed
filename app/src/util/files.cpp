#include "util/files.h"

#include <map>
#include <memory>

namespace kivo::files {

namespace fs = std::filesystem;

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::unique_lock<std::mutex> lock_folder(const fs::path& folder) {
  static std::mutex table_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::absolute(folder, ec).lexically_normal();
  if (ec) key = folder.lexically_normal();
  if (!key.empty() && key.filename().empty()) key = key.parent_path();
  std::mutex* m;
  {
    std::lock_guard guard(table_mutex);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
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
