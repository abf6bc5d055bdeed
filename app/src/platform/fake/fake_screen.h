#pragma once
// A scripted screen for tests: in-memory frame sources and a window list.
#include <functional>
#include <map>
#include <mutex>

#include "platform/screen.h"

namespace kivo::platform::fake {

// Frames of one size whose every byte is the value `picture(n)` gives for the n-th grab
// (0-based); `on_grab` runs before each grab (to move a virtual clock, flip flags, ...).
class FakeFrameSource final : public FrameSource {
 public:
  struct Script {
    FrameSize size;
    std::function<std::uint8_t(std::uint64_t n)> picture = [](std::uint64_t) { return std::uint8_t{0x80}; };
    std::function<void(std::uint64_t n)> on_grab;
    std::optional<std::uint64_t> fail_at;  // the grab with this index fails
    std::string failure = "scripted failure";
  };
  explicit FakeFrameSource(Script script);
  FrameSize size() const override { return script_.size; }
  std::expected<std::span<const std::uint8_t>, std::string> grab() override;

 private:
  Script script_;
  std::uint64_t grabs_ = 0;
  std::vector<std::uint8_t> frame_;
};

class FakeScreen final : public Screen {
 public:
  void set_desktop(FakeFrameSource::Script script);
  // Fails open_desktop, open_window and list_windows with this text.
  void set_unavailable(std::string error);
  // A window in the list (topmost first, in the order added) and its frames.
  void add_window(WindowInfo info, FakeFrameSource::Script script = {});
  int opened_windows() const;

  std::expected<std::unique_ptr<FrameSource>, std::string> open_desktop() override;
  std::expected<std::unique_ptr<FrameSource>, std::string> open_window(std::uint64_t id) override;
  std::expected<std::vector<WindowInfo>, std::string> list_windows() override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> unavailable_;
  FakeFrameSource::Script desktop_;
  std::vector<WindowInfo> windows_;
  std::map<std::uint64_t, FakeFrameSource::Script> window_scripts_;
  int opened_windows_ = 0;
};

}  // namespace kivo::platform::fake
