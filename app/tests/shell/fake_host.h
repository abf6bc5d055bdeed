/*
 * One class takes the app-facing calls and records the events; the other takes the setup calls and
 * counts, stores or refuses them as its public fields say. A test sets those fields, runs the code
 * under test, then reads back what was kept. Thread bodies are stored and not run, so setup can be
 * checked on a single thread. The event list is guarded by a mutex, while the host's fields are
 * plain and need one thread at a time.
 */
#pragma once
// A desktop for the setup sequence and the handlers: it records what they asked for.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app_handle.h"
#include "shell/handlers.h"
#include "shell/setup.h"

namespace kivo::shell::testing {

struct RecordedEvent {
  std::string label;  // empty: every window
  std::string event;
  json::Ordered payload;
};

class RecordingAppHandle final : public AppHandle {
 public:
  std::optional<std::filesystem::path> data_dir;

  void emit(std::string_view event, const json::Ordered& payload) override { record("", event, payload); }
  void emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) override {
    record(std::string(label), event, payload);
  }
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path&) override { return std::nullopt; }
  bool dialog_returned(const std::filesystem::path&) const override { return false; }
  std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }

  std::vector<RecordedEvent> events() const {
    // The list is copied under the lock, so a caller can walk the result while other threads go on
    // emitting.
    std::lock_guard g(mutex_);
    return events_;
  }

 private:
  void record(std::string label, std::string_view event, const json::Ordered& payload) {
    std::lock_guard g(mutex_);
    events_.push_back({std::move(label), std::string(event), payload});
  }
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

class FakeHost final : public ShellHost {
 public:
  std::optional<std::filesystem::path> app_data;
  int app_data_lookups = 0;
  std::optional<std::string> tray_failure;
  bool has_main_window = true;
  bool handler_installed = false;
  std::string tray_id, tray_tooltip;
  std::vector<TrayRow> tray_rows;
  std::vector<std::function<void()>> threads;  // started, not run
  std::function<void()> on_spawn;
  std::shared_ptr<RecordingAppHandle> handle = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<AppState> managed;
  int manage_calls = 0;

  std::optional<std::filesystem::path> resolve_app_data_dir() override {
    ++app_data_lookups;
    return app_data;
  }
  std::shared_ptr<AppHandle> app_handle() override { return handle; }
  void manage_state(std::shared_ptr<AppState> state) override {
    ++manage_calls;
    managed = std::move(state);
  }
  std::shared_ptr<AppState> state() const override { return managed; }
  ThreadContext thread_context() override {
    // managed is read when the callback runs, so a context taken before manage_state still sees
    // the state stored later. The callback holds a bare this, so the context must not be used
    // after the host is gone.
    return ThreadContext{handle, [this] { return managed; }, [] {}};
  }
  std::expected<void, std::string> spawn_detached(std::function<void()> body) override {
    // The hook runs before the body is stored, so a test can look at the host as it stands at the
    // moment of spawning.
    if (on_spawn) on_spawn();
    threads.push_back(std::move(body));
    return {};
  }
  std::expected<void, std::string> build_tray(std::string_view id, const std::vector<TrayRow>& rows,
                                              std::string_view tooltip) override {
    // A refused tray leaves the id, rows and tooltip as they were.
    if (tray_failure) return std::unexpected(*tray_failure);
    tray_id = id;
    tray_rows = rows;
    tray_tooltip = tooltip;
    return {};
  }
  bool install_main_window_handler() override {
    handler_installed = has_main_window;
    return has_main_window;
  }
};

}  // namespace kivo::shell::testing
