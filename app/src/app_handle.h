#pragma once
// What the commands and the services below them may ask of the running application besides the
// shared state: events to the pages, the application's folders, the file manager and browser,
// dialogs and desktop notifications. The shell implements it; tests use a recording fake.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "events.h"
#include "util/json.h"

namespace kivo {

class AppHandle : public EventSink {
 public:
  // emit (from EventSink) sends to every window; any thread may call it.
  // Sends to the one window with this label ("main", "recording-bar"); any thread.
  virtual void emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) = 0;

  // The application data folder; nullopt when the system names none.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Shows a folder in the file manager. Returns at once; the error is the reason as text.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  // Opens an http(s), mailto or tel address in its default handler; other schemes are refused.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // Asks the user for a folder, starting at `start`. Blocks the calling thread (never the main
  // thread) until the user answers; nullopt when cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) = 0;
  // True when this run's own dialog (folder, open or save) returned this path: paths that come
  // from a page are trusted only then.
  virtual bool dialog_returned(const std::filesystem::path& path) const = 0;

  // A desktop notification; the error is the reason as text.
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;

  // The setting "Detect meetings" now holds `enabled`: what the desktop shows of the detection
  // outside the pages (the tray's status line) follows it. Any thread; without a tray, nothing.
  virtual void detection_changed(bool /*enabled*/) {}
};

}  // namespace kivo
