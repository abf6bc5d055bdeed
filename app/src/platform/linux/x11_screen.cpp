// The screen, single windows and the window list through X11: XShm of the root window,
// XComposite (else XGetImage) of one window, the EWMH client list with X-Resource pids.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/screen.h"
#include "util/text.h"

namespace kivo::platform {

namespace {

// Errors on our own connections are noted per connection instead of ending the process (the
// default handler exits); errors on anyone else's connection go to the handler before ours.
std::mutex& error_mutex() {
  static std::mutex m;
  return m;
}
std::map<Display*, int>& our_displays() {  // display → last error code (0 = none)
  static std::map<Display*, int> m;
  return m;
}
XErrorHandler& previous_handler() {
  static XErrorHandler h = nullptr;
  return h;
}

int on_x_error(Display* dpy, XErrorEvent* ev) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard g(error_mutex());
    auto it = our_displays().find(dpy);
    if (it != our_displays().end()) {
      it->second = ev->error_code;
      return 0;
    }
    previous = previous_handler();
  }
  return previous ? previous(dpy, ev) : 0;
}

// One connection to the X server, used by one thread at a time.
class Connection {
 public:
  static std::expected<Connection, std::string> open() {
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(no_display_text());
    // Another toolkit may have put its handler in place since: keep ours on top, chaining to it.
    // (Set outside our lock: Xlib takes its own lock around handlers.)
    XErrorHandler prev = XSetErrorHandler(on_x_error);
    std::lock_guard g(error_mutex());
    if (prev != on_x_error) previous_handler() = prev;
    our_displays()[dpy] = 0;
    return Connection(dpy);
  }

  Connection(Connection&& o) noexcept : dpy_(o.dpy_) { o.dpy_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (!dpy_) return;
    XCloseDisplay(dpy_);
    std::lock_guard g(error_mutex());
    our_displays().erase(dpy_);
  }

  Display* get() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }

  // Waits for the server to have handled every request sent so far and returns (and forgets)
  // the last error among them, 0 when none.
  int sync_error() {
    XSync(dpy_, False);
    std::lock_guard g(error_mutex());
    return std::exchange(our_displays()[dpy_], 0);
  }

  std::string error_text(int code) const {
    char buf[256] = {};
    XGetErrorText(dpy_, code, buf, sizeof buf);
    return buf[0] ? std::string(buf) : "X error " + std::to_string(code);
  }

  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

 private:
  explicit Connection(Display* dpy) : dpy_(dpy) {}

  static std::string no_display_text() {
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if (session && std::string_view(session) == "wayland") {
      return "no X11 display in this Wayland session; screen and window capture need an X server "
             "(Xwayland)";
    }
    return "cannot open the X11 display";
  }

  Display* dpy_;
};

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
struct ImageDeleter {
  void operator()(XImage* img) const {
    if (img) XDestroyImage(img);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// A window property as raw items; empty when missing or of another type.
template <typename T>
std::vector<T> read_property(Connection& c, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<T> out;
  if (XGetWindowProperty(c.get(), w, property, 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) !=
      Success) {
    return out;
  }
  std::unique_ptr<unsigned char, XFreeDeleter> hold(data);
  if (!data || actual != type) return out;
  if constexpr (sizeof(T) == 1) {
    if (format != 8) return out;
    out.assign(reinterpret_cast<T*>(data), reinterpret_cast<T*>(data) + count);
  } else {
    // 32-bit items arrive as longs.
    if (format != 32) return out;
    const long* items = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) out.push_back(static_cast<T>(items[i]));
  }
  return out;
}

// At most 511 characters, as a title field of fixed size would hold.
std::string clip_title(std::string_view raw) {
  std::u32string chars = text::to_u32(text::to_valid_utf8(raw));
  if (chars.size() > 511) chars.resize(511);
  return text::from_u32(chars);
}

std::string window_title(Connection& c, Window w) {
  auto utf8 = read_property<char>(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
  if (!utf8.empty()) return clip_title(std::string_view(utf8.data(), utf8.size()));
  XTextProperty prop{};
  if (!XGetWMName(c.get(), w, &prop) || !prop.value) return {};
  std::unique_ptr<unsigned char, XFreeDeleter> hold(prop.value);
  char** list = nullptr;
  int n = 0;
  std::string title;
  if (Xutf8TextPropertyToTextList(c.get(), &prop, &list, &n) >= Success && list) {
    if (n > 0 && list[0]) title = list[0];
    XFreeStringList(list);
  } else {
    title.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
  }
  return clip_title(title);
}

bool window_minimised(Connection& c, Window w) {
  Atom hidden = c.atom("_NET_WM_STATE_HIDDEN");
  for (Atom a : read_property<Atom>(c, w, c.atom("_NET_WM_STATE"), XA_ATOM)) {
    if (a == hidden) return true;
  }
  Atom wm_state = c.atom("WM_STATE");
  auto state = read_property<long>(c, w, wm_state, wm_state);
  return !state.empty() && state[0] == IconicState;
}

std::optional<std::uint32_t> window_pid(Connection& c, Window w, bool have_xres) {
  if (have_xres) {
    XResClientIdSpec client{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(c.get(), 1, &client, &count, &values) == Success) {
      std::optional<std::uint32_t> pid;
      for (long i = 0; i < count && !pid; ++i) {
        pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = static_cast<std::uint32_t>(p);
      }
      XResClientIdsDestroy(count, values);
      if (pid) return pid;
    }
  }
  auto pids = read_property<long>(c, w, c.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!pids.empty() && pids[0] > 0) return static_cast<std::uint32_t>(pids[0]);
  return std::nullopt;
}

// The children of the root window, topmost first.
std::vector<Window> root_children(Connection& c) {
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(c.get(), c.root(), &root_ret, &parent, &children, &n) && children) {
    out.assign(children, children + n);  // bottom to top
    XFree(children);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Whether an EWMH window manager runs now: its check window exists and names itself. The root
// window keeps the lists of a window manager that has gone away.
bool window_manager_running(Connection& c) {
  Atom check = c.atom("_NET_SUPPORTING_WM_CHECK");
  auto from_root = read_property<Window>(c, c.root(), check, XA_WINDOW);
  if (from_root.empty()) return false;
  auto from_child = read_property<Window>(c, from_root[0], check, XA_WINDOW);
  bool alive = c.sync_error() == 0 && !from_child.empty() && from_child[0] == from_root[0];
  return alive;
}

// Top-level windows topmost first: the window manager's stacking list, else its client list,
// else (no window manager) the children of the root window.
std::vector<Window> top_level_windows(Connection& c) {
  if (!window_manager_running(c)) return root_children(c);
  auto stacking = read_property<Window>(c, c.root(), c.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (!stacking.empty()) {
    std::reverse(stacking.begin(), stacking.end());
    return stacking;
  }
  auto clients = read_property<Window>(c, c.root(), c.atom("_NET_CLIENT_LIST"), XA_WINDOW);
  if (!clients.empty()) return clients;
  return root_children(c);
}

bool is_bgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

// Copies an image's rows into a packed frame of `size`, as far as both reach.
void copy_rows(const XImage* img, std::vector<std::uint8_t>& frame, FrameSize size) {
  std::size_t row = static_cast<std::size_t>(size.width) * 4;
  std::size_t w = std::min<std::size_t>(static_cast<std::size_t>(img->width), size.width) * 4;
  std::size_t h = std::min<std::size_t>(static_cast<std::size_t>(img->height), size.height);
  for (std::size_t y = 0; y < h; ++y) {
    std::memcpy(frame.data() + y * row, img->data + y * static_cast<std::size_t>(img->bytes_per_line), w);
  }
}

std::string pixel_format_text(const XImage* img) {
  return "unsupported pixel format (" + std::to_string(img->bits_per_pixel) + " bits per pixel, depth " +
         std::to_string(img->depth) + ")";
}

// The root window through a shared-memory image (one copy in the server), or through XGetImage
// where shared memory cannot be used (a remote display).
class DesktopSource final : public FrameSource {
 public:
  static std::expected<std::unique_ptr<FrameSource>, std::string> open() {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    auto src = std::unique_ptr<DesktopSource>(new DesktopSource(std::move(*c)));
    if (auto e = src->setup(); !e) return std::unexpected(e.error());
    return src;
  }

  ~DesktopSource() override {
    if (shm_attached_) {
      XShmDetach(c_.get(), &shm_);
      XSync(c_.get(), False);
    }
    image_.reset();  // the image does not own the shared memory
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
  }

  FrameSize size() const override { return size_; }

  std::expected<std::span<const std::uint8_t>, std::string> grab() override {
    if (shm_attached_) {
      bool read = XShmGetImage(c_.get(), c_.root(), image_.get(), 0, 0, AllPlanes) && c_.sync_error() == 0;
      // Packed rows go out straight from the shared image, which keeps the last picture anyway.
      if (packed_) return std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(image_->data), bytes());
      if (read) copy_rows(image_.get(), frame_, size_);
      return std::span<const std::uint8_t>(frame_);
    }
    ImagePtr img(XGetImage(c_.get(), c_.root(), 0, 0, size_.width, size_.height, AllPlanes, ZPixmap));
    c_.sync_error();
    if (img) {
      if (!is_bgrx(img.get())) return std::unexpected("XGetImage: " + pixel_format_text(img.get()));
      copy_rows(img.get(), frame_, size_);
    }
    return std::span<const std::uint8_t>(frame_);
  }

 private:
  explicit DesktopSource(Connection c) : c_(std::move(c)) {}

  std::size_t bytes() const { return static_cast<std::size_t>(size_.width) * size_.height * 4; }

  std::expected<void, std::string> setup() {
    Display* dpy = c_.get();
    int screen = DefaultScreen(dpy);
    size_ = {static_cast<std::uint32_t>(DisplayWidth(dpy, screen)),
             static_cast<std::uint32_t>(DisplayHeight(dpy, screen))};
    frame_.assign(bytes(), 0);
    if (size_.width == 0 || size_.height == 0 || !XShmQueryExtension(dpy)) return {};
    image_.reset(XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                 ZPixmap, nullptr, &shm_, size_.width, size_.height));
    if (!image_) return {};
    if (!is_bgrx(image_.get())) return std::unexpected("XShmCreateImage: " + pixel_format_text(image_.get()));
    std::size_t len = static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
    shm_.shmid = shmget(IPC_PRIVATE, len, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      image_.reset();
      return {};
    }
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    bool mapped = shm_.shmaddr != reinterpret_cast<char*>(-1);
    if (mapped && XShmAttach(dpy, &shm_) && c_.sync_error() == 0) shm_attached_ = true;
    // Marked for removal now: it disappears once both sides have let go, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!shm_attached_) {
      if (mapped) shmdt(shm_.shmaddr);
      shm_.shmaddr = nullptr;
      image_->data = nullptr;
      image_.reset();
      return {};
    }
    image_->data = shm_.shmaddr;
    packed_ = static_cast<std::size_t>(image_->bytes_per_line) == static_cast<std::size_t>(size_.width) * 4;
    return {};
  }

  Connection c_;
  FrameSize size_;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  bool packed_ = false;
  ImagePtr image_;
  std::vector<std::uint8_t> frame_;  // the last picture when rows are padded or XShm is absent
};

// One window: its off-screen pixmap where the server composites (so covered parts are right),
// else the window's area on screen. A picture that cannot be read keeps the previous one.
class WindowSource final : public FrameSource {
 public:
  static std::expected<std::unique_ptr<FrameSource>, std::string> open(Window w) {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    auto src = std::unique_ptr<WindowSource>(new WindowSource(std::move(*c), w));
    if (auto e = src->setup(); !e) return std::unexpected(e.error());
    return src;
  }

  ~WindowSource() override {
    if (redirected_) {
      XCompositeUnredirectWindow(c_.get(), window_, CompositeRedirectAutomatic);
      c_.sync_error();  // the window may be gone by now
    }
  }

  FrameSize size() const override { return size_; }

  std::expected<std::span<const std::uint8_t>, std::string> grab() override {
    if (redirected_) {
      Pixmap pixmap = XCompositeNameWindowPixmap(c_.get(), window_);
      if (c_.sync_error() == 0 && pixmap) {
        bool done = read_drawable(pixmap);
        XFreePixmap(c_.get(), pixmap);
        c_.sync_error();
        if (done) return std::span<const std::uint8_t>(frame_);
      }
    }
    read_drawable(window_);
    return std::span<const std::uint8_t>(frame_);
  }

 private:
  WindowSource(Connection c, Window w) : c_(std::move(c)), window_(w) {}

  std::expected<void, std::string> setup() {
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(c_.get(), window_, &attr)) {
      return std::unexpected("XGetWindowAttributes: " + c_.error_text(c_.sync_error()));
    }
    if (int e = c_.sync_error()) return std::unexpected("XGetWindowAttributes: " + c_.error_text(e));
    size_ = {static_cast<std::uint32_t>(std::max(attr.width, 0)), static_cast<std::uint32_t>(std::max(attr.height, 0))};
    frame_.assign(static_cast<std::size_t>(size_.width) * size_.height * 4, 0);
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    if (XCompositeQueryExtension(c_.get(), &event_base, &error_base) &&
        XCompositeQueryVersion(c_.get(), &major, &minor) && (major > 0 || minor >= 2)) {
      XCompositeRedirectWindow(c_.get(), window_, CompositeRedirectAutomatic);
      redirected_ = c_.sync_error() == 0;
    }
    return {};
  }

  // Reads as much of the captured size as the drawable has now (it may have shrunk).
  bool read_drawable(Drawable d) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(c_.get(), d, &root, &x, &y, &w, &h, &border, &depth) || c_.sync_error() != 0) return false;
    w = std::min(w, size_.width);
    h = std::min(h, size_.height);
    if (w == 0 || h == 0) return false;
    ImagePtr img(XGetImage(c_.get(), d, 0, 0, w, h, AllPlanes, ZPixmap));
    if (c_.sync_error() != 0 || !img || !is_bgrx(img.get())) return false;
    copy_rows(img.get(), frame_, size_);
    return true;
  }

  Connection c_;
  Window window_;
  FrameSize size_;
  bool redirected_ = false;
  std::vector<std::uint8_t> frame_;
};

class X11Screen final : public Screen {
 public:
  std::expected<std::unique_ptr<FrameSource>, std::string> open_desktop() override { return DesktopSource::open(); }

  std::expected<std::unique_ptr<FrameSource>, std::string> open_window(std::uint64_t id) override {
    return WindowSource::open(static_cast<Window>(id));
  }

  std::expected<std::vector<WindowInfo>, std::string> list_windows() override {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    int event_base = 0, error_base = 0;
    bool have_xres = XResQueryExtension(c->get(), &event_base, &error_base);
    std::vector<WindowInfo> out;
    for (Window w : top_level_windows(*c)) {
      WindowInfo info;
      info.id = w;
      XWindowAttributes attr{};
      bool have_attr = XGetWindowAttributes(c->get(), w, &attr) != 0;
      if (c->sync_error() != 0) continue;  // gone since the list was read
      info.title = window_title(*c, w);
      if (have_attr) {
        info.viewable = attr.map_state == IsViewable;
        info.size = FrameSize{static_cast<std::uint32_t>(std::max(attr.width, 0)),
                              static_cast<std::uint32_t>(std::max(attr.height, 0))};
      }
      info.minimised = window_minimised(*c, w);
      info.pid = window_pid(*c, w, have_xres);
      c->sync_error();
      out.push_back(std::move(info));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<Screen> make_system_screen() { return std::make_shared<X11Screen>(); }

}  // namespace kivo::platform
