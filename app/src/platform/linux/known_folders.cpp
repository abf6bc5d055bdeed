/*
 * Works out the Documents and data folders from environment variables and the desktop's user-dirs
 * file. Environment values pass through one helper that turns down unset, empty and relative ones,
 * so a returned folder is an absolute path. Nothing is created or checked for existence here.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // relative XDG values are invalid and ignored
  return p;
}

std::optional<fs::path> home() { return env_path("HOME"); }

// XDG_DOCUMENTS_DIR="$HOME/Docs" in $XDG_CONFIG_HOME/user-dirs.dirs.
std::optional<fs::path> user_dirs_documents(const fs::path& home_dir) {
  fs::path config = env_path("XDG_CONFIG_HOME").value_or(home_dir / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    // The first line starting with the key decides: an unusable value there ends the search
    // instead of trying later lines.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    // For "$HOME/Docs" the rest is "/Docs"; without relative_path() its leading slash would make
    // the join discard home_dir.
    if (value.rfind("$HOME", 0) == 0) return home_dir / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value.front() == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> documents_dir() {
  // HOME is needed even when the user-dirs entry is an absolute path.
  auto h = home();
  if (!h) return std::nullopt;
  if (auto d = user_dirs_documents(*h)) {
    // A user-dirs entry pointing at the home folder itself means "no Documents folder".
    if (d->lexically_normal() != h->lexically_normal()) return d;
  }
  return *h / "Documents";
}

std::optional<fs::path> data_dir() {
  if (auto d = env_path("XDG_DATA_HOME")) return d;
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

}  // namespace kivo::platform
