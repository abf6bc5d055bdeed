#pragma once
// Helpers shared by the test suites.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::testing {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the guard's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An executable script `dir`/`name` that runs `program` with its arguments and these variables
// added to its environment: how a test points code at a configured fake program without changing
// its own process's environment.
std::filesystem::path fake_program(const std::filesystem::path& dir, const std::string& name,
                                   const std::filesystem::path& program,
                                   const std::vector<std::pair<std::string, std::string>>& variables = {});

void write_text(const std::filesystem::path& file, const std::string& text);
std::string read_text(const std::filesystem::path& file);

// Folders of the source tree that tests use.
inline std::filesystem::path fixtures_dir() { return KIVO_TEST_FIXTURES; }
inline std::filesystem::path fakes_dir() { return KIVO_TEST_FAKES; }
inline std::filesystem::path source_dir() { return KIVO_SOURCE_DIR; }
inline std::filesystem::path binary_dir() { return KIVO_BINARY_DIR; }

}  // namespace kivo::testing
