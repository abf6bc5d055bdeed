/*
 * Keeps the shell's two windows, the main one and the recording bar, in a table by label and
 * carries out what the shell and the pages ask of them. A window is built around its web view and
 * then handed to the table, which listens for its destroy signal. Whichever side destroys it, the
 * signal takes the entry out first and tells the listener afterwards; clearing the table skips the
 * listener. The main page is loaded in a separate step, while the bar loads its page as it is
 * created.
 */
#include "shell/gtk/windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include "shell/gtk/shell_core.h"

namespace kivo::shell {

// The entry's own references keep the window and view pointers valid while it exists, even once
// GTK has destroyed the widget. The content manager is kept as a bare pointer without a reference.
ShellWindow::ShellWindow(std::string label, std::uint64_t serial, GtkWidget* window, WebKitWebView* view,
                         WebKitUserContentManager* content)
    : label_(std::move(label)),
      serial_(serial),
      window_(GTK_WIDGET(g_object_ref(window))),
      view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      content_(content) {}

// clear() zeroes the handler id after disconnecting, so nothing is disconnected twice. From
// forget() this runs inside the destroy signal itself, and GObject lets a handler disconnect
// itself while it runs.
ShellWindow::~ShellWindow() {
  if (destroy_handler_) g_signal_handler_disconnect(window_, destroy_handler_);
  g_object_unref(view_);
  g_object_unref(window_);
}

GtkWindow* ShellWindow::window() const { return GTK_WINDOW(window_); }

// GTK sizes a window that is not resizable by its view's natural size, which is the page's
// current contents size: such a window grows but never shrinks. So the window stays resizable
// for GTK, and the hints tell the window manager one size only; the view asks for the same.
void ShellWindow::set_fixed_size(int width, int height) {
  fixed_size_ = true;
  GdkGeometry hints{};
  // Each call replaces the earlier hints. With the old ones left in place, a bar going from 96 to
  // 200 high would be held at 96.
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(window(), nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_resize(window(), width, height);
}

WindowTable::~WindowTable() { clear(); }

void WindowTable::clear() {
  // The map is moved out first, so a lookup made while the windows go down finds an empty table.
  // The entries give back their references when the local map ends.
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [label, w] : windows) {
    // Quietly: nobody is left to tell.
    g_signal_handler_disconnect(w->widget(), w->destroy_handler_);
    w->destroy_handler_ = 0;
    gtk_widget_destroy(w->widget());
  }
}

ShellWindow& WindowTable::add(std::string label, GtkWidget* window, WebKitWebView* view,
                              WebKitUserContentManager* content) {
  auto entry = std::make_unique<ShellWindow>(label, next_serial_++, window, view, content);
  entry->destroy_handler_ = g_signal_connect(window, "destroy", G_CALLBACK(&WindowTable::on_destroy), this);
  // An entry already under this label would be replaced while its window stayed open and
  // untracked, so both creating functions check with find() first.
  auto [it, inserted] = windows_.insert_or_assign(std::move(label), std::move(entry));
  (void)inserted;
  return *it->second;
}

ShellWindow* WindowTable::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

ShellWindow* WindowTable::find_by_content(WebKitUserContentManager* content) const {
  for (const auto& [label, w] : windows_) {
    if (w->content() == content) return w.get();
  }
  return nullptr;
}

ShellWindow* WindowTable::find_by_view(WebKitWebView* view) const {
  for (const auto& [label, w] : windows_) {
    if (w->view() == view) return w.get();
  }
  return nullptr;
}

void WindowTable::destroy(std::string_view label) {
  if (auto* w = find(label)) gtk_widget_destroy(w->widget());
}

void WindowTable::on_destroy(GtkWidget* widget, void* data) { static_cast<WindowTable*>(data)->forget(widget); }

void WindowTable::forget(GtkWidget* widget) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second->widget() != widget) continue;
    // Copied before the erase, because the key goes with its entry. The listener runs last, when
    // the label is already free again.
    std::string label = it->first;
    // The entry's references go now; the widget itself lives until GTK lets go of it.
    windows_.erase(it);
    if (destroyed_) destroyed_(label);
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// The two windows of the shell.

namespace {

// TRUE stops GTK's default, which is to destroy the window. Until install_main_window_handler()
// has run, a close really destroys it; afterwards the close becomes a hide and the window stays in
// the table.
gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* core = static_cast<GtkShell::Core*>(data);
  if (!core->close_handler_installed) return FALSE;
  return on_main_window_event(*core->owner, MainWindowEvent::CloseRequested) ? TRUE : FALSE;
}

// The bar takes the size of its content, smaller as well as larger.
void resize(ShellWindow& w, int width, int height) {
  // A plain resize would run into the fixed window's own hints, so these have to move with the
  // size.
  if (w.fixed_size()) return w.set_fixed_size(width, height);
  gtk_window_resize(w.window(), width, height);
}

}  // namespace

void GtkShell::Core::window_destroyed(const std::string& label) {
  if (label == kMainLabel) {
    // Under automation the driver closes the main window to end the program.
    if (options.automation) options.exit(0);
    return;
  }
  // The recording goes on without its bar; the main window comes back so the user can stop it.
  if (label == kBarLabel && !quitting && owner) bring_main_forward(*owner);
}

// Builds the window but neither loads nor shows it; show_main_page() does both, and does nothing
// if there is no main window yet.
void GtkShell::create_main_window() {
  if (core_->windows.find(kMainLabel)) return;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, "Kivo");
  gtk_window_set_default_size(win, 1000, 700);
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_role(win, "main");
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = core_->new_view(std::string(kMainLabel), &content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_delete), core_.get());
  if (core_->options.adopt_window) core_->options.adopt_window(win);
  core_->windows.add(std::string(kMainLabel), window, view, content);
}

void GtkShell::show_main_page() {
  auto* w = core_->windows.find(kMainLabel);
  if (!w) return;
  webkit_web_view_load_uri(w->view(), "kivo://app/index.html");
  gtk_widget_show_all(w->widget());
  gtk_window_present(w->window());
}

std::expected<void, std::string> GtkShell::create_bar_window(std::string_view page) {
  if (core_->windows.find(kBarLabel)) {
    return std::unexpected(std::string("a window labelled recording-bar already exists"));
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, "Kivo Recording");
  gtk_window_set_role(win, "recording-bar");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  // Transparency needs three things together: a visual with an alpha channel, set before the
  // window is realized, a background GTK leaves unpainted, and a view with a clear background. If
  // the screen has no such visual, the default one stays.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = core_->new_view(std::string(kBarLabel), &content);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (core_->options.adopt_window) core_->options.adopt_window(win);
  auto& w = core_->windows.add(std::string(kBarLabel), window, view, content);
  w.set_fixed_size(360, 96);
  std::string uri = std::string(kPageOrigin) + "/" + std::string(page.starts_with('/') ? page.substr(1) : page);
  webkit_web_view_load_uri(w.view(), uri.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(win);
  return {};
}

void GtkShell::destroy_window(std::string_view label) { core_->windows.destroy(label); }

WebKitWebView* GtkShell::view(std::string_view label) const {
  auto* w = core_->windows.find(label);
  return w ? w->view() : nullptr;
}
GtkWindow* GtkShell::window(std::string_view label) const {
  auto* w = core_->windows.find(label);
  return w ? w->window() : nullptr;
}

bool GtkShell::install_main_window_handler() {
  if (!core_->windows.find(kMainLabel)) return false;
  // The delete-event signal was connected when the window was created, so a second call adds no
  // second handler.
  core_->close_handler_installed = true;
  return true;
}

bool GtkShell::exists(std::string_view label) const { return core_->windows.find(label) != nullptr; }
void GtkShell::show(std::string_view label) {
  if (auto* w = core_->windows.find(label)) gtk_widget_show(w->widget());
}
void GtkShell::unminimize(std::string_view label) {
  if (auto* w = core_->windows.find(label)) gtk_window_deiconify(w->window());
}
void GtkShell::focus(std::string_view label) {
  if (auto* w = core_->windows.find(label)) gtk_window_present(w->window());
}
void GtkShell::hide(std::string_view label) {
  if (auto* w = core_->windows.find(label)) gtk_widget_hide(w->widget());
}

// ---------------------------------------------------------------------------------------------
// The pages' window requests.

std::optional<std::string> GtkShell::Core::window_request(const ShellWindow& from, const nlohmann::json& msg) {
  // A request without a string label is about the window whose page sent it. contains() comes
  // first because operator[] on a const json object must not be given a missing key.
  const std::string label =
      msg.contains("label") && msg["label"].is_string() ? msg["label"].get<std::string>() : from.label();
  const std::string op = msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>() : "";
  // This and "create" are answered before the lookup below, since both make sense for a label that
  // has no window.
  if (op == "exists") return answer_ok(windows.find(label) ? "true" : "false");
  if (op == "create") {
    // Pages may open the recording bar, on its own page, and nothing else.
    std::string url = msg.contains("url") && msg["url"].is_string() ? msg["url"].get<std::string>() : "";
    if (label != kBarLabel) return answer_error("Only the window recording-bar can be created");
    // The url is only checked, not passed on: create_bar_window() is called with its default page.
    if (url != "recording-bar.html" && url != "/recording-bar.html" && url != "kivo://app/recording-bar.html") {
      return answer_error("The recording bar shows recording-bar.html only");
    }
    auto made = owner->create_bar_window();
    return made ? answer_ok("null") : answer_error(made.error());
  }
  ShellWindow* w = windows.find(label);
  if (!w) return answer_error("window not found: " + label);
  GtkWindow* win = w->window();
  if (op == "minimize") {
    gtk_window_iconify(win);
  } else if (op == "unminimize") {
    gtk_window_deiconify(win);
  } else if (op == "show") {
    gtk_widget_show(w->widget());
  } else if (op == "hide") {
    gtk_widget_hide(w->widget());
  } else if (op == "focus") {
    gtk_window_present(win);
  } else if (op == "set_size") {
    // A missing or non-numeric value becomes -1 and is refused below. Halves round away from zero,
    // so 95.5 becomes 96, while 0.4 becomes 0 and is refused too.
    auto dim = [&](const char* k) {
      return msg.contains(k) && msg[k].is_number() ? static_cast<int>(std::lround(msg[k].get<double>())) : -1;
    };
    int width = dim("width"), height = dim("height");
    if (width <= 0 || height <= 0 || width > 10000 || height > 10000) return answer_error("invalid window size");
    resize(*w, width, height);
  } else if (op == "destroy") {
    if (label == kMainLabel) return answer_error("The main window stays for the whole run");
    // The destroy signal runs within this call and erases the entry, so w must not be used after
    // it, nor `from` when a page destroys its own window. The label is a copy and stays valid.
    owner->destroy_window(label);
  } else if (op == "start_drag") {
    // A page's message carries no GDK event, so the drag starts from the pointer's present
    // position on the screen, as if button 1 were held there.
    GdkDisplay* display = gtk_widget_get_display(w->widget());
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
  } else {
    return answer_error("Unknown window request: " + op);
  }
  return answer_ok("null");
}

}  // namespace kivo::shell
