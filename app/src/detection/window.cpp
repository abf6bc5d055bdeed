/*
 * Takes one fresh window listing per call and moves the titles of the entries that pass the filter
 * into the result.
 */
#include "detection/window.h"

namespace kivo::detection {

std::vector<VisibleWindow> list_visible_windows(platform::Screen& screen) {
  std::vector<VisibleWindow> out;
  auto windows = screen.list_windows();
  if (!windows) return out;
  for (auto& w : *windows) {
    if (w.title.empty() || !w.pid || !(w.viewable || w.minimised)) continue;
    out.push_back({std::move(w.title), *w.pid, w.id});
  }
  return out;
}

}  // namespace kivo::detection
