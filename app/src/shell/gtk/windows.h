#pragma once
// The shell's windows by label. The table owns every window it was given: it holds a reference
// to the window and its view and hears the window's destruction, whoever causes it (the shell,
// a page, the window manager, WebDriver). A destroyed window leaves the table at once, so no
// request ever reaches a freed widget; the table's listener hears which label went.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace kivo::shell {

class ShellWindow {
 public:
  ShellWindow(std::string label, std::uint64_t serial, GtkWidget* window, WebKitWebView* view,
              WebKitUserContentManager* content);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  const std::string& label() const { return label_; }
  // Tells this window from an earlier one of the same label.
  std::uint64_t serial() const { return serial_; }
  GtkWidget* widget() const { return window_; }
  GtkWindow* window() const;
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }
  // A window the user cannot resize: it is as large as its page asks (set_fixed_size).
  bool fixed_size() const { return fixed_size_; }
  void set_fixed_size(int width, int height);

 private:
  friend class WindowTable;
  std::string label_;
  std::uint64_t serial_;
  GtkWidget* window_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  unsigned long destroy_handler_ = 0;
  bool fixed_size_ = false;
};

class WindowTable {
 public:
  // Called on the main thread after a window left the table because it was destroyed.
  using Destroyed = std::function<void(const std::string& label)>;

  WindowTable() = default;
  ~WindowTable();
  WindowTable(const WindowTable&) = delete;
  WindowTable& operator=(const WindowTable&) = delete;

  void on_destroyed(Destroyed listener) { destroyed_ = std::move(listener); }

  // Takes the new window (a toplevel holding `view`) into the table; the label must be free.
  ShellWindow& add(std::string label, GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* content);
  ShellWindow* find(std::string_view label) const;
  ShellWindow* find_by_content(WebKitUserContentManager* content) const;
  ShellWindow* find_by_view(WebKitWebView* view) const;
  // Destroys the window; the table forgets it through its destroy signal.
  void destroy(std::string_view label);
  // Destroys every window still there, without telling the listener (the shell's end).
  void clear();

  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [label, w] : windows_) fn(*w);
  }

 private:
  static void on_destroy(GtkWidget* widget, void* data);
  void forget(GtkWidget* widget);

  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
  Destroyed destroyed_;
  std::uint64_t next_serial_ = 1;
};

}  // namespace kivo::shell
