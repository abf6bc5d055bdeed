#pragma once
// Logging by target ("kivo_lib::recorder", ...): every logger writes to one shared set of
// sinks, so a size-capped file and, in tests, a capturing sink see all of them.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace kivo::log {

using Level = spdlog::level::level_enum;

// The logger of a target; made on first use.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Adds the log file: at most `max_bytes`, then it starts afresh keeping `older_files` older
// files (0: the full file is emptied and nothing else is kept).
void open_file(const std::filesystem::path& file, std::size_t max_bytes, Level level = Level::info,
               std::size_t older_files = 1);

// Also writes records of this level and above to standard output (once per process).
void add_standard_output(Level level = Level::info);

// Writes out what the sinks still hold (before the process ends at once).
void flush();

// Lowest level that reaches the file (and standard error, when enabled).
void set_level(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// While alive, keeps every record of every target (at every level) for a test to inspect.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Whether a record of this level and target holds `text` (a substring of its message).
  bool contains(Level level, std::string_view target, std::string_view text) const;
  std::size_t count(Level level, std::string_view target, std::string_view text) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace kivo::log
