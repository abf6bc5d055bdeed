#include "support/window_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace kivo::testing {

using namespace std::chrono_literals;

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

bool has_property(Display* d, Window w, const char* name) {
  Atom atom = XInternAtom(d, name, False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(d, w, atom, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data) XFree(data);
  return rc == Success && type != None;
}

// openbox announces itself before it handles map requests: it is ready once it has taken a
// window of ours in (set WM_STATE on it).
bool manages_a_probe(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 20, 20, 0, 0, 0);
  XStoreName(d, w, "Kivo Probe");
  XMapWindow(d, w);
  XFlush(d);
  bool managed = false;
  for (int i = 0; i < 40 && !managed; ++i) {
    std::this_thread::sleep_for(50ms);
    managed = has_property(d, w, "WM_STATE");
  }
  XDestroyWindow(d, w);
  XFlush(d);
  return managed;
}

}  // namespace

WindowManager::WindowManager() {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("no X display");
  Display* d = display.get();
  // What a window manager killed before left on the root window would pass for this one.
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False));
  XFlush(d);
  auto child = platform::spawn({"openbox", {"--sm-disable"}, std::nullopt}, {.tie_to_helper_job = false});
  if (!child) throw std::runtime_error("cannot start openbox: " + child.error().to_string());
  child_ = std::move(*child);
  for (int i = 0; i < 200 && !has_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < 10; ++i) {
    if (manages_a_probe(d)) return;
  }
  throw std::runtime_error("openbox did not come up");
}

WindowManager::~WindowManager() {
  child_.kill();
  child_.wait();
}

}  // namespace kivo::testing
