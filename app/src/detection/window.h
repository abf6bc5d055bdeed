#pragma once
// The top-level windows a meeting can show itself in.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace kivo::detection {

struct VisibleWindow {
  std::string title;
  std::uint32_t pid = 0;
  std::uint64_t id = 0;  // the window system's id; 0 when not known
  bool operator==(const VisibleWindow&) const = default;
};

// The windows with a title, a known owner and shown or minimised (a minimised call is still a
// call), in the window system's order. No display gives none.
std::vector<VisibleWindow> list_visible_windows(platform::Screen& screen);

}  // namespace kivo::detection
