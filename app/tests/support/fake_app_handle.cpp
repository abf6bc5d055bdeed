/*
 * Records calls in memory under one mutex, so code under test may call from its own threads while
 * a test reads. The getters return copies taken under the lock, which do not grow afterwards. Both
 * emit functions also signal the condition variable that wait_for_event sleeps on; the other logs
 * send no signal, so they can only be read, not waited for. Scripted failures stay in force until
 * changed, while each folder reply is used up by one dialog.
 */
#include "support/fake_app_handle.h"

#include <algorithm>

namespace kivo::testing {

namespace fs = std::filesystem;

FakeAppHandle::FakeAppHandle(std::optional<fs::path> app_data) : app_data_(std::move(app_data)) {}

void FakeAppHandle::emit(std::string_view event, const json::Ordered& payload) {
  std::lock_guard g(mutex_);
  events_.push_back({std::nullopt, std::string(event), payload});
  // Wakes every waiter, since several threads may be waiting for different event names.
  changed_.notify_all();
}

void FakeAppHandle::emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) {
  std::lock_guard g(mutex_);
  events_.push_back({std::string(label), std::string(event), payload});
  changed_.notify_all();
}

std::optional<fs::path> FakeAppHandle::app_data_dir() const {
  std::lock_guard g(mutex_);
  return app_data_;
}

std::expected<void, std::string> FakeAppHandle::open_path(const fs::path& path) {
  std::lock_guard g(mutex_);
  // Logged before the scripted failure is applied, so a failed attempt still shows up in
  // opened_paths().
  opened_paths_.push_back(path);
  if (open_failure_) return std::unexpected(*open_failure_);
  return {};
}

std::expected<void, std::string> FakeAppHandle::open_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    // std::equal reads as many characters from `url` as the scheme has, so a shorter address must
    // be turned away first.
    if (url.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b); });
  };
  // A refused address returns before the log is touched, so opened_urls() shows only addresses of
  // an accepted kind.
  if (!starts("http://") && !starts("https://") && !starts("mailto:") && !starts("tel:")) {
    return std::unexpected(std::string("refused to open an address of this kind"));
  }
  std::lock_guard g(mutex_);
  opened_urls_.emplace_back(url);
  if (open_failure_) return std::unexpected(*open_failure_);
  return {};
}

std::optional<fs::path> FakeAppHandle::pick_folder(const fs::path& start) {
  std::lock_guard g(mutex_);
  dialog_starts_.push_back(start);
  // An empty queue and a scripted nullopt both mean cancelled, but the scripted one takes a turn:
  // nullopt followed by a path cancels the first dialog and answers the second.
  if (folder_replies_.empty()) return std::nullopt;
  // Must be a copy, because pop_front destroys the element that front() refers to.
  auto reply = folder_replies_.front();
  folder_replies_.pop_front();
  if (reply) returned_.push_back(*reply);
  return reply;
}

bool FakeAppHandle::dialog_returned(const fs::path& path) const {
  std::lock_guard g(mutex_);
  // Paths are compared as written, without touching the disk: "a/./b" does not match "a/b".
  return std::find(returned_.begin(), returned_.end(), path) != returned_.end();
}

std::expected<void, std::string> FakeAppHandle::notify(std::string_view title, std::string_view body) {
  std::lock_guard g(mutex_);
  notifications_.push_back({std::string(title), std::string(body)});
  if (notify_failure_) return std::unexpected(*notify_failure_);
  return {};
}

void FakeAppHandle::set_app_data_dir(std::optional<fs::path> dir) {
  std::lock_guard g(mutex_);
  app_data_ = std::move(dir);
}

void FakeAppHandle::script_folder_reply(std::optional<fs::path> reply) {
  std::lock_guard g(mutex_);
  folder_replies_.push_back(std::move(reply));
}

void FakeAppHandle::remember_dialog_path(const fs::path& path) {
  std::lock_guard g(mutex_);
  returned_.push_back(path);
}

// Applies to open_path and open_url alike, for every later call until nullopt is set.
void FakeAppHandle::fail_open_with(std::optional<std::string> reason) {
  std::lock_guard g(mutex_);
  open_failure_ = std::move(reason);
}

void FakeAppHandle::fail_notify_with(std::optional<std::string> reason) {
  std::lock_guard g(mutex_);
  notify_failure_ = std::move(reason);
}

std::vector<FakeAppHandle::Event> FakeAppHandle::events() const {
  std::lock_guard g(mutex_);
  return events_;
}

std::vector<FakeAppHandle::Event> FakeAppHandle::events_named(std::string_view name) const {
  std::lock_guard g(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<fs::path> FakeAppHandle::opened_paths() const {
  std::lock_guard g(mutex_);
  return opened_paths_;
}

std::vector<std::string> FakeAppHandle::opened_urls() const {
  std::lock_guard g(mutex_);
  return opened_urls_;
}

std::vector<fs::path> FakeAppHandle::dialog_starts() const {
  std::lock_guard g(mutex_);
  return dialog_starts_;
}

void FakeAppHandle::detection_changed(bool enabled) {
  std::lock_guard g(mutex_);
  detection_changes_.push_back(enabled);
}

std::vector<bool> FakeAppHandle::detection_changes() const {
  std::lock_guard g(mutex_);
  return detection_changes_;
}

std::vector<FakeAppHandle::Notification> FakeAppHandle::notifications() const {
  std::lock_guard g(mutex_);
  return notifications_;
}

// The caller must hold mutex_. Locking here would deadlock wait_for_event, because std::mutex is
// not recursive.
std::size_t FakeAppHandle::count_locked(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

bool FakeAppHandle::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock g(mutex_);
  // The condition is tested before sleeping, so events sent before the call count too: with one
  // already sent, a count of 2 waits for just one more.
  return changed_.wait_for(g, limit, [&] { return count_locked(name) >= count; });
}

}  // namespace kivo::testing
