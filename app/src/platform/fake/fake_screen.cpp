/*
 * Serves scripted frames and windows from memory. Each open hands out a new source with its own
 * copy of the script, so its grab count starts at 0 and later changes to the screen do not reach
 * it. The screen's mutex does not cover grabbing.
 */
#include "platform/fake/fake_screen.h"

#include <algorithm>

namespace kivo::platform::fake {

FakeFrameSource::FakeFrameSource(Script script)
    : script_(std::move(script)), frame_(static_cast<std::size_t>(script_.size.width) * script_.size.height * 4, 0) {}

std::expected<std::span<const std::uint8_t>, std::string> FakeFrameSource::grab() {
  // The index is used up even when the grab fails: with fail_at 2 the third grab fails and the
  // fourth shows picture(3).
  std::uint64_t n = grabs_++;
  if (script_.on_grab) script_.on_grab(n);
  if (script_.fail_at && *script_.fail_at == n) return std::unexpected(script_.failure);
  std::fill(frame_.begin(), frame_.end(), script_.picture(n));
  // The span views the source's one buffer, which the next successful grab overwrites.
  return std::span<const std::uint8_t>(frame_);
}

void FakeScreen::set_desktop(FakeFrameSource::Script script) {
  std::lock_guard g(mutex_);
  desktop_ = std::move(script);
}

void FakeScreen::set_unavailable(std::string error) {
  std::lock_guard g(mutex_);
  unavailable_ = std::move(error);
}

void FakeScreen::add_window(WindowInfo info, FakeFrameSource::Script script) {
  std::lock_guard g(mutex_);
  // A script without a size takes the window's, so the frames match what the list says.
  if (script.size == FrameSize{} && info.size) script.size = *info.size;
  window_scripts_[info.id] = std::move(script);
  windows_.push_back(std::move(info));
}

int FakeScreen::opened_windows() const {
  std::lock_guard g(mutex_);
  return opened_windows_;
}

std::expected<std::unique_ptr<FrameSource>, std::string> FakeScreen::open_desktop() {
  std::lock_guard g(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  return std::make_unique<FakeFrameSource>(desktop_);
}

std::expected<std::unique_ptr<FrameSource>, std::string> FakeScreen::open_window(std::uint64_t id) {
  std::lock_guard g(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  auto it = window_scripts_.find(id);
  if (it == window_scripts_.end()) return std::unexpected("XGetWindowAttributes: BadWindow (invalid Window parameter)");
  // Counts successful opens only; an unknown id has already returned.
  ++opened_windows_;
  return std::make_unique<FakeFrameSource>(it->second);
}

std::expected<std::vector<WindowInfo>, std::string> FakeScreen::list_windows() {
  std::lock_guard g(mutex_);
  if (unavailable_) return std::unexpected(*unavailable_);
  return windows_;
}

}  // namespace kivo::platform::fake
