// Opens X11 windows of known titles, sizes and colours for the capture tests.
//
//   kivo_test_windows [--map-timeout=MS] [--wait-managed] [--comm=NAME] TITLE:WIDTHxHEIGHT:RRGGBB[:X,Y] ...
//
// --comm gives the process another short command name (what ps shows), its executable unchanged.
//
// Prints "ready" once every window is mapped (asking again while a window manager that is still
// starting drops requests), and with --wait-managed once a window manager has taken every window
// in; or "not mapped" with status 3 when the time-out (10 s unless given) passes first. Then it reads commands from
// standard input, one per line, answering "ok" to each: "color N RRGGBB", "close N", "iconify N" (N counts from 0).
// Ends at the end of its input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct WindowArg {
  std::string title;
  unsigned width = 0, height = 0;
  unsigned long colour = 0;
  int x = 0, y = 0;
};

bool parse(const std::string& arg, WindowArg& s) {
  std::vector<std::string> parts;
  std::stringstream in(arg);
  for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
  if (parts.size() < 3) return false;
  s.title = parts[0];
  if (std::sscanf(parts[1].c_str(), "%ux%u", &s.width, &s.height) != 2) return false;
  s.colour = std::strtoul(parts[2].c_str(), nullptr, 16);
  if (parts.size() > 3 && std::sscanf(parts[3].c_str(), "%d,%d", &s.x, &s.y) != 2) return false;
  return true;
}

void paint(Display* dpy, Window w, unsigned long colour) {
  XSetWindowBackground(dpy, w, colour);
  XClearWindow(dpy, w);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<WindowArg> window_args;
  int map_timeout_ms = 10000;
  bool wait_managed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--map-timeout=")) {
      map_timeout_ms = std::atoi(arg.c_str() + 14);
      continue;
    }
    if (arg == "--wait-managed") {
      wait_managed = true;
      continue;
    }
    if (arg.starts_with("--comm=")) {
      prctl(PR_SET_NAME, arg.c_str() + 7, 0, 0, 0);
      continue;
    }
    WindowArg s;
    if (!parse(argv[i], s)) {
      std::cerr << "bad window argument: " << argv[i] << "\n";
      return 2;
    }
    window_args.push_back(s);
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
  long pid = static_cast<long>(getpid());
  std::vector<Window> windows;
  for (const auto& s : window_args) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), s.x, s.y, s.width, s.height, 0, 0, s.colour);
    XStoreName(dpy, w, s.title.c_str());
    XChangeProperty(dpy, w, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.title.data()), static_cast<int>(s.title.size()));
    XChangeProperty(dpy, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    // Ask the window manager to keep the requested place and size.
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PMinSize | PMaxSize;
    hints.x = s.x;
    hints.y = s.y;
    hints.width = hints.min_width = hints.max_width = static_cast<int>(s.width);
    hints.height = hints.min_height = hints.max_height = static_cast<int>(s.height);
    XSetWMNormalHints(dpy, w, &hints);
    XSelectInput(dpy, w, StructureNotifyMask | ExposureMask);
    XMapWindow(dpy, w);
    windows.push_back(w);
  }
  auto give_up = [] {
    std::cout << "not mapped" << std::endl;
    return 3;
  };
  int waited_ms = 0;
  std::vector<bool> mapped(windows.size(), false);
  while (std::count(mapped.begin(), mapped.end(), true) < static_cast<long>(windows.size())) {
    if (!XPending(dpy)) {
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      if (poll(&fd, 1, 250) == 0) {
        waited_ms += 250;
        if (waited_ms >= map_timeout_ms) return give_up();
        for (std::size_t i = 0; i < windows.size(); ++i) {
          if (!mapped[i]) XMapWindow(dpy, windows[i]);
        }
        XFlush(dpy);
      }
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (ev.type == MapNotify && ev.xmap.window == windows[i]) mapped[i] = true;
    }
  }
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  for (std::size_t i = 0; wait_managed && i < windows.size();) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, windows[i], wm_state, 0, 2, False, wm_state, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    if (type == wm_state) {
      ++i;
      continue;
    }
    usleep(20 * 1000);
    waited_ms += 20;
    if (waited_ms >= map_timeout_ms) return give_up();
  }
  XSync(dpy, False);
  std::cout << "ready" << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    std::stringstream in(line);
    std::string cmd;
    std::size_t n = 0;
    in >> cmd >> n;
    if (n < windows.size()) {
      if (cmd == "color") {
        std::string hex;
        in >> hex;
        paint(dpy, windows[n], std::strtoul(hex.c_str(), nullptr, 16));
      } else if (cmd == "close") {
        XDestroyWindow(dpy, windows[n]);
      } else if (cmd == "iconify") {
        XIconifyWindow(dpy, windows[n], DefaultScreen(dpy));
      }
    }
    XSync(dpy, False);
    // Give the window manager a moment to act on what it was told.
    usleep(200 * 1000);
    std::cout << "ok" << std::endl;
  }
  XCloseDisplay(dpy);
  return 0;
}
