/*
 * Hands out one logger per target name, all writing to one shared distributing sink, so a sink
 * attached or detached there takes effect for loggers made earlier as well. The loggers let every
 * level through; each attached file, console or capture sink then decides by its own level. A
 * process-wide registry holds all this, and its mutex guards the logger map and the file and
 * console slots.
 */
#include "util/log.h"

#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kivo::log {

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  // Readers come in through Capture, past the base sink's own mutex, so the records need a lock
  // that both sides take.
  mutable std::mutex read_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard g(read_mutex);
    // The message only views its name and text for the length of this call, so both are copied.
    records.push_back(Record{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                             std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // The transparent comparison lets `get` search by string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::sink> file;
  std::shared_ptr<spdlog::sinks::sink> standard_output;
  Level file_level = Level::info;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends; threads may log during exit
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  // A new spdlog logger starts at info, which would drop debug and trace records before a capture
  // could see them.
  logger->set_level(Level::trace);
  logger->flush_on(Level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void open_file(const std::filesystem::path& file, std::size_t max_bytes, Level level, std::size_t older_files) {
  auto& r = registry();
  // Built before the old sink is detached: if opening throws, the registry still holds the earlier
  // file.
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes, older_files);
  sink->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%^%l%$] %v");
  sink->set_level(level);
  std::lock_guard g(r.mutex);
  if (r.file) r.sinks->remove_sink(r.file);
  r.file = sink;
  r.file_level = level;
  r.sinks->add_sink(sink);
}

void add_standard_output(Level level) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  // A later call changes nothing, not even the level.
  if (r.standard_output) return;
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%l] %v");
  sink->set_level(level);
  r.standard_output = sink;
  r.sinks->add_sink(sink);
}

void flush() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.sinks->flush();
}

void set_level(Level level) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.file_level = level;
  if (r.file) r.file->set_level(level);
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  sink_->set_level(Level::trace);
  // The distributing sink locks itself, so the registry's mutex is not taken here.
  registry().sinks->add_sink(sink_);
}

// The shared sink holds its own reference, so without this the capture would go on recording.
Capture::~Capture() { registry().sinks->remove_sink(sink_); }

std::vector<Record> Capture::records() const {
  std::lock_guard g(sink_->read_mutex);
  return sink_->records;
}

std::size_t Capture::count(Level level, std::string_view target, std::string_view text) const {
  std::lock_guard g(sink_->read_mutex);
  std::size_t n = 0;
  for (const auto& r : sink_->records) {
    // An empty `text` is found in every message.
    if (r.level == level && r.target == target && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

bool Capture::contains(Level level, std::string_view target, std::string_view text) const {
  return count(level, target, text) > 0;
}

}  // namespace kivo::log
