#pragma once
// Start-up: the setup sequence that runs once on the main thread before the first window event,
// building the shared state, the log, the long-lived threads, the tray and the main window's
// close handler, all in one function and in one order. It talks to the desktop through
// ShellHost, so it runs on fakes in tests.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "app_handle.h"

namespace kivo::commands {
struct CalendarServices;
}  // namespace kivo::commands

namespace kivo::shell {

// What a long-lived thread gets: the application handle, the way to the shared state (null
// while there is none) and the raiser of the main window (any thread; it runs on the main one).
struct ThreadContext {
  std::shared_ptr<AppHandle> app;
  std::function<std::shared_ptr<AppState>()> state;
  std::function<void()> bring_main_forward;
};

using ThreadBody = std::function<void(ThreadContext)>;

struct TrayRow {
  std::string id;  // empty for a separator
  std::string text;
  bool separator() const { return id.empty(); }
};

inline constexpr std::string_view kTrayId = "kivo-tray";
inline constexpr std::string_view kTrayTooltip = "Kivo \u2014 Private Call Recorder";

// The tray menu, top to bottom: status, separator, "Start Recording", "Open Kivo", separator,
// "Quit Kivo".
// The tray's status line: whether meetings are looked for ("Detect meetings").
std::string tray_status_text(bool detection_enabled);
std::vector<TrayRow> tray_menu_rows(bool detection_enabled = true);

// What the transcription queue is built from (step 6).
struct QueueSeed {
  std::filesystem::path base_dir;  // `models_dir` when set, else the application data folder
  std::string whisper_model;
  std::string whisper_language;
  std::string transcription_engine;
  std::optional<std::string> speech_locale;
};

// What the setup sequence is made of besides its own steps: each slot builds one part and hands
// it back, and the sequence puts it in its place in its own order. An empty slot is left out:
// its part stays empty and its thread is not started.
struct SetupSlots {
  // Step 6.
  std::function<std::shared_ptr<transcription::TranscriptionQueue>(const QueueSeed&)> transcription_queue;
  // Step 7: the calendar cache in the application data folder; the error text is logged and
  // start-up goes on without a cache.
  std::function<std::expected<std::shared_ptr<calendar::CalendarCache>, std::string>(const std::filesystem::path&)>
      calendar_cache;
  // Step 8. Default: a recorder without devices, whose recordings cannot start; run() hands the
  // desktop's own (platform::system_devices()).
  std::function<std::shared_ptr<Recorder>()> recorder;
  // Step 9, the services the commands reach through the state: the pages' meeting-detection
  // pass and the update check.
  std::function<std::shared_ptr<detection::MeetingScanner>()> meeting_scanner;
  std::function<std::shared_ptr<commands::UpdateCheck>()> update_check;
  // Step 10: the recorder's "recording started" callback, bound to the application handle and
  // the way to the shared state (looked up at each start: the recorder inside the state must not
  // own it); and what keeps a live call's transcript after the stop.
  std::function<OnRecordingStarted(ThreadContext)> on_recording_started;
  std::function<std::expected<std::size_t, std::string>(const std::filesystem::path& folder)> live_transcript_saver;
  // Steps 11 to 13.
  ThreadBody recovery_sweep;
  ThreadBody recording_tick;  // default: recording_tick_loop with one-second sleeps
  ThreadBody meeting_monitor;
  // Step 14: the calendar providers and account store the calendar commands and the sync share,
  // and the periodic sync.
  std::function<std::shared_ptr<commands::CalendarServices>()> calendar_services;
  ThreadBody calendar_sync;
};

// The desktop as the setup sequence sees it.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // The framework's path resolver.
  virtual std::optional<std::filesystem::path> resolve_app_data_dir() = 0;
  virtual std::shared_ptr<AppHandle> app_handle() = 0;
  // The state manager: takes the state for the rest of the run; state() finds it again.
  virtual void manage_state(std::shared_ptr<AppState> state) = 0;
  virtual std::shared_ptr<AppState> state() const = 0;
  virtual ThreadContext thread_context() = 0;
  // Starts a detached, unnamed thread.
  virtual std::expected<void, std::string> spawn_detached(std::function<void()> body) = 0;
  virtual std::expected<void, std::string> build_tray(std::string_view id, const std::vector<TrayRow>& rows,
                                                      std::string_view tooltip) = 0;
  // Installs the close handler of the window "main"; false when there is no such window.
  virtual bool install_main_window_handler() = 0;
};

// Where the log goes: <log_dir>/kivo.log (information level, 5,242,880 bytes, no older copy)
// and standard output.
inline constexpr std::size_t kLogFileMaxBytes = 5'242'880;
std::expected<void, std::string> register_logging(const std::filesystem::path& log_dir);

// The setup sequence; the error is the fatal text ("Failed to create storage directory", ...).
std::expected<void, std::string> setup_app(ShellHost& host, SetupSlots slots);

}  // namespace kivo::shell
