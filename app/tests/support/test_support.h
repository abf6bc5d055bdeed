#pragma once
// Helpers shared by the test suites.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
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
// The permission bits of a file (0 when it cannot be looked at).
unsigned mode_of(const std::filesystem::path& p);

// A file of the user's outside the folder under test that a planted link points at: whatever
// the code does through the link, this file must stay as it is.
struct Victim {
  TempDir elsewhere;
  std::filesystem::path file = elsewhere / "precious.txt";
  Victim();
  void expect_untouched() const;
};

// Runs `call` on a thread of its own and tells whether it returned within `limit`. A call still
// running then is let go by `unblock` (called again until it returns), so a fault that comes
// back fails the test rather than hanging it.
bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                    const std::function<void()>& unblock);
// Looks at `done` every few milliseconds until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
// A FIFO that no program writes: a careless reader waits on it forever.
void make_fifo(const std::filesystem::path& path);
// A file of `size` bytes that takes no room on disk: every byte reads as zero.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size);
// Lets go a reader that waits on the FIFO: opens it for writing and closes it at once, so a
// waiting open goes on and its read sees the end.
void release_fifo(const std::filesystem::path& path);

// What this process holds now, as the kernel counts it: its threads (/proc/self/task) and its
// open descriptors (/proc/self/fd).
std::size_t thread_count();
std::size_t descriptor_count();
// Waits for one answer of a loopback server of the tests at `url`: afterwards every worker
// thread of the server is there, and counts taken then do not catch it starting.
void wait_until_serving(const std::string& url);

// Folders of the source tree that tests use.
inline std::filesystem::path fixtures_dir() { return KIVO_TEST_FIXTURES; }
inline std::filesystem::path fakes_dir() { return KIVO_TEST_FAKES; }
inline std::filesystem::path source_dir() { return KIVO_SOURCE_DIR; }
inline std::filesystem::path binary_dir() { return KIVO_BINARY_DIR; }

}  // namespace kivo::testing
