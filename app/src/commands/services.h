#pragma once
// What the library, merge, settings and update commands need of services that live elsewhere:
// the transcription queue and the update check. Each sits behind a small interface in the
// shared state, so the commands run on fakes in tests and the real services plug in at start-up.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "storage/finalising.h"
#include "util/json.h"

namespace kivo {

class AppHandle;
struct AppState;

namespace commands {

// The queue's own copies of the transcription settings: a worker started later uses them.
struct QueueSettings {
  std::string whisper_model;
  std::string whisper_language;
  std::string transcription_engine;
  std::optional<std::string> speech_locale;
  bool operator==(const QueueSettings&) const = default;
};
QueueSettings queue_settings_of(const AppConfig& config);

class TranscriptionQueuePort {
 public:
  virtual ~TranscriptionQueuePort() = default;
  // Replaces the four copies under the queue's lock.
  virtual void refresh_settings(const QueueSettings& settings) = 0;
  // Under the queue's lock: queues the recording in `folder` when a transcription engine is
  // ready (the queue then reports "queued" for it through `app`) and answers true; answers false
  // and queues nothing when none is ready.
  virtual bool enqueue_if_engine_ready(const std::filesystem::path& folder, const std::shared_ptr<AppHandle>& app) = 0;
};

// How the pages' "Try again" on a part of a recording that is not finished reaches the start-up
// recovery, which finishes such parts.
class RecoveryRetry {
 public:
  virtual ~RecoveryRetry() = default;
  // Starts finishing the part of the recording in `folder` again, telling the pages through
  // `app`; the error's text when it cannot start.
  virtual std::expected<void, std::string> finish_part_again(const std::shared_ptr<AppState>& state,
                                                             const std::shared_ptr<AppHandle>& app,
                                                             const std::filesystem::path& folder, FinishPart part) = 0;
};

class UpdateCheck {
 public:
  virtual ~UpdateCheck() = default;
  // Blocks until the check ends: the newer release as its JSON record (current, latest, notes,
  // download_url, released_at), nullopt when there is none, or the check's error text. `force`
  // bypasses a result kept from an earlier check.
  virtual std::expected<std::optional<json::Ordered>, std::string> check_for_update(bool force) = 0;
};

}  // namespace commands
}  // namespace kivo
