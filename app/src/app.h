#pragma once
// The application's shared state and the folders it lives in.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "config.h"
#include "recorder.h"

namespace kivo {

inline constexpr const char* kAppIdentifier = "com.kivo.recorder";

// The application data folder: the user's data folder joined with the application identifier.
// nullopt when the system names no data folder (start-up then stops with
// "Failed to get app data directory").
std::optional<std::filesystem::path> app_data_dir();

// The settings as the running application sees them. Users lock only to copy the record (or one
// key) or to replace it whole, and work on the copy after releasing the lock.
class Settings {
 public:
  explicit Settings(AppConfig initial) : config_(std::move(initial)) {}
  AppConfig copy() const {
    std::lock_guard g(mutex_);
    return config_;
  }
  void replace(AppConfig next) {
    std::lock_guard g(mutex_);
    config_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  AppConfig config_;
};

namespace transcription {
class TranscriptionQueue;
}
namespace calendar {
class CalendarCache;
}
namespace detection {
class MeetingScanner;
}
namespace commands {
class TranscriptionQueuePort;
class UpdateCheck;
class RecoveryRetry;
}  // namespace commands

// Built once at start-up and handed to every command and long-lived thread. The setup sequence
// fills the slots before the first page can call and never replaces them afterwards, so readers
// need no lock for the pointers themselves; each service guards its own state.
struct AppState {
  explicit AppState(AppConfig config, std::shared_ptr<Recorder> recorder = nullptr)
      : settings(std::move(config)), recorder(std::move(recorder)) {}
  Settings settings;
  // The one recorder of the process; set once at start-up.
  std::shared_ptr<Recorder> recorder;
  // Filled once the module that provides each exists; empty until then. The calendar cache also
  // stays empty when its database did not open.
  std::shared_ptr<transcription::TranscriptionQueue> transcription_queue;
  std::shared_ptr<calendar::CalendarCache> calendar_cache;
  std::shared_ptr<detection::MeetingScanner> meeting_scanner;
  // How the commands reach the transcription queue and the update check. An empty queue port
  // means no engine can run: nothing is queued and there are no copies to refresh. An empty
  // update check is reported as such, never as "no update".
  std::shared_ptr<commands::TranscriptionQueuePort> queue_port;
  std::shared_ptr<commands::UpdateCheck> update_check;
  // How the pages have a part the recovery could not finish tried again; empty: they cannot.
  std::shared_ptr<commands::RecoveryRetry> recovery;
};

}  // namespace kivo
