// A browser as meeting detection sees one: one process that owns every window it opens and
// every recording stream it takes from the microphone. Copied under a browser's name, it shows
// a call page by its window title and joins or leaves the call by opening, corking and
// uncorking its streams.
//
//   kivo_fake_browser
//
// Prints "ready" once connected to the X display and the sound server. Then reads commands
// from standard input, one per line, answering "ok" to each once it has taken effect, or
// "error" and a reason:
//   window TITLE   open a top-level window with that title (mapped before the answer)
//   close N        destroy window N (windows count from 0)
//   record         open a running recording stream on the default source
//   cork N         pause stream N (streams count from 0)
//   uncork N       run stream N again
// Ends at the end of its input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

pa_mainloop* loop = nullptr;
pa_context* context = nullptr;
Display* display = nullptr;
std::vector<Window> windows;
std::vector<pa_stream*> streams;

// Handles what the sound server has sent. The windows' own events wait for whoever looks for
// them.
void serve() {
  while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
  }
}

// Serves both servers until `done` holds or 10 s pass.
template <class Done>
bool serve_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    serve();
    usleep(5000);
  }
  return true;
}

// Recorded sound is read and thrown away, as a call that sends it would.
void drain(pa_stream* s, std::size_t, void*) {
  const void* data = nullptr;
  std::size_t size = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &size) == 0) {
    if (size == 0) break;
    pa_stream_drop(s);
  }
}

bool open_window(const std::string& title) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  long pid = static_cast<long>(getpid());
  const int offset = static_cast<int>(windows.size()) * 40;
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), offset, offset, 320, 200, 0, 0, 0x30a030);
  XStoreName(display, w, title.c_str());
  XChangeProperty(display, w, net_wm_name, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XChangeProperty(display, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(display, w, StructureNotifyMask);
  XMapWindow(display, w);
  XFlush(display);
  windows.push_back(w);
  bool mapped = false;
  return serve_until([&] {
    XEvent ev;
    while (XCheckTypedWindowEvent(display, w, MapNotify, &ev)) mapped = true;
    return mapped;
  });
}

bool record() {
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 1};
  pa_stream* s = pa_stream_new(context, "call microphone", &format, nullptr);
  if (!s) return false;
  pa_stream_set_read_callback(s, drain, nullptr);
  if (pa_stream_connect_record(s, nullptr, nullptr, PA_STREAM_NOFLAGS) < 0) return false;
  streams.push_back(s);
  return serve_until([&] { return pa_stream_get_state(s) == PA_STREAM_READY; });
}

bool cork(std::size_t n, bool paused) {
  if (n >= streams.size()) return false;
  pa_operation* op = pa_stream_cork(streams[n], paused ? 1 : 0, nullptr, nullptr);
  if (!op) return false;
  const bool done = serve_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return ok;
}

bool close_window(std::size_t n) {
  if (n >= windows.size() || windows[n] == None) return false;
  XDestroyWindow(display, windows[n]);
  XSync(display, False);
  windows[n] = None;
  return true;
}

bool run(const std::string& line) {
  auto number = [&](std::size_t from) {
    return static_cast<std::size_t>(std::strtoul(line.c_str() + from, nullptr, 10));
  };
  if (line.starts_with("window ")) return open_window(line.substr(7));
  if (line.starts_with("close ")) return close_window(number(6));
  if (line == "record") return record();
  if (line.starts_with("cork ")) return cork(number(5), true);
  if (line.starts_with("uncork ")) return cork(number(7), false);
  return false;
}

}  // namespace

int main() {
  display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open display\n";
    return 1;
  }
  loop = pa_mainloop_new();
  context = pa_context_new(pa_mainloop_get_api(loop), "fake browser");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  while (pa_context_get_state(context) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_mainloop_iterate(loop, 1, nullptr) < 0) {
      std::cerr << "cannot reach the sound server\n";
      return 1;
    }
  }
  std::cout << "ready" << std::endl;

  std::string pending;
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 20) > 0) {
      char buf[512];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        std::cout << (run(line) ? "ok" : "error " + line) << std::endl;
      }
    }
    serve();
    // Nothing waits for the windows' events between commands.
    XEvent ev;
    while (XCheckMaskEvent(display, StructureNotifyMask, &ev)) {
    }
  }
  for (pa_stream* s : streams) {
    pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  XCloseDisplay(display);
  return 0;
}
