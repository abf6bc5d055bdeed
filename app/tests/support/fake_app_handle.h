#pragma once
// An application handle for tests: it records every event, opened path and address and
// notification, answers folder dialogs from a script, and lets a test wait for an event sent
// from another thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.h"

namespace kivo::testing {

class FakeAppHandle final : public AppHandle {
 public:
  struct Event {
    std::optional<std::string> window;  // the label for emit_to; none for every window
    std::string name;
    json::Ordered payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };

  explicit FakeAppHandle(std::optional<std::filesystem::path> app_data = std::nullopt);

  void emit(std::string_view event, const json::Ordered& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override;
  // Refuses every scheme but http, https, mailto and tel, as the real handle does.
  std::expected<void, std::string> open_url(std::string_view url) override;
  // Answers the next scripted reply (cancelled when none is left) and remembers a chosen path.
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) override;
  bool dialog_returned(const std::filesystem::path& path) const override;
  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  void detection_changed(bool enabled) override;

  // Scripting.
  void set_app_data_dir(std::optional<std::filesystem::path> dir);
  void script_folder_reply(std::optional<std::filesystem::path> reply);
  // As if the user had chosen `path` in this run's open or save dialog.
  void remember_dialog_path(const std::filesystem::path& path);
  void fail_open_with(std::optional<std::string> reason);
  void fail_notify_with(std::optional<std::string> reason);

  // What happened.
  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  std::vector<std::filesystem::path> opened_paths() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::filesystem::path> dialog_starts() const;
  std::vector<Notification> notifications() const;
  std::vector<bool> detection_changes() const;

  // Waits until `count` events of this name have been sent; false when the limit passed first.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::size_t count_locked(std::string_view name) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::filesystem::path> app_data_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> opened_paths_;
  std::vector<std::string> opened_urls_;
  std::deque<std::optional<std::filesystem::path>> folder_replies_;
  std::vector<std::filesystem::path> dialog_starts_;
  std::vector<std::filesystem::path> returned_;
  std::vector<Notification> notifications_;
  std::vector<bool> detection_changes_;
  std::optional<std::string> open_failure_;
  std::optional<std::string> notify_failure_;
};

}  // namespace kivo::testing
