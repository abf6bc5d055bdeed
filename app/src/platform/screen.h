#pragma once
// Pictures of the screen and of single windows, and the list of top-level windows.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::platform {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// A source of frames of one fixed size: width × height pixels of 4 bytes (blue, green, red,
// unused), rows top down without gaps.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The size read when the source was opened; it never changes afterwards.
  virtual FrameSize size() const = 0;
  // The current picture, valid until the next call. A source whose picture cannot be read at
  // the moment (a window closed or unmapped) hands back the last picture it had. An error ends
  // the capture; its text names the failed step.
  virtual std::expected<std::span<const std::uint8_t>, std::string> grab() = 0;
};

// One top-level window as the window system describes it.
struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;                 // valid UTF-8, empty when the window has none
  bool viewable = false;             // mapped and shown
  bool minimised = false;            // iconified / hidden by the window manager
  std::optional<FrameSize> size;     // nullopt when it cannot be read
  std::optional<std::uint32_t> pid;  // owning process, when the system tells
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The whole screen. Errors are texts ready to follow "Capture failed: ".
  virtual std::expected<std::unique_ptr<FrameSource>, std::string> open_desktop() = 0;
  // One window of list_windows(), captured at the size it has now.
  virtual std::expected<std::unique_ptr<FrameSource>, std::string> open_window(std::uint64_t id) = 0;
  // Top-level windows, topmost first.
  virtual std::expected<std::vector<WindowInfo>, std::string> list_windows() = 0;
};

// The X11 display of this session. On a Wayland session without an X server every call fails
// with a text that says so.
std::shared_ptr<Screen> make_system_screen();

}  // namespace kivo::platform
