#include "util/files.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "platform/filesystem.h"

namespace kivo::files {

namespace fs = std::filesystem;

std::expected<std::string, IoError> read_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(IoError::from_errno(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno != 0 ? errno : ENOENT;
    return std::unexpected(IoError::from_errno(err));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(IoError::from_errno(EIO));
  return data;
}

namespace {
std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(counter.fetch_add(1)) + "-" + std::to_string(rng() % 1000000);
}
}  // namespace

std::expected<void, IoError> write_atomic(const fs::path& path, std::string_view content) {
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected(IoError::from_errno(ENOENT));
  fs::path tmp = folder / ("." + path.filename().string() + temp_suffix());
  {
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EACCES));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      int err = errno != 0 ? errno : EIO;
      out.close();
      fs::remove(tmp, ec);
      return std::unexpected(IoError::from_errno(err));
    }
  }
  if (auto s = platform::sync_file(tmp); !s) {
    fs::remove(tmp, ec);
    return std::unexpected(s.error());
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(IoError::from_error_code(ec));
  }
  (void)platform::sync_dir(folder);
  return {};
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
