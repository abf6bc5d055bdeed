// The windows under a real window manager (openbox): closing hides, "Open Kivo" restores and
// focuses, the recording bar asks for its hints and may be closed by the window manager, and a
// start-up failure shows its message. Inside scripts/desktop-env.sh.
#include <gmock/gmock.h>

#include <mutex>
#include <regex>
#include <thread>

#include "app.h"
#include "platform/devices.h"
#include "platform/process.h"
#include "shell/gtk/dialogs.h"
#include "shell_rig.h"
#include "support/window_manager.h"

// Last: Xlib's macros (None, Bool, ...) clash with names above.
#include <gdk/gdkx.h>

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ShellRig;

std::string xprop(unsigned long window, std::vector<std::string> props) {
  std::vector<std::string> args = {"-id", std::to_string(window)};
  args.insert(args.end(), props.begin(), props.end());
  auto out = platform::run_collect({"xprop", args, std::nullopt}, 10s, false);
  return out ? out->stdout_data : out.error().to_string();
}

unsigned long xid(GtkWindow* w) { return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(w))); }

// A recorder on the desktop's sound devices, handed to the shell, with a recording running;
// null when the recording does not start.
std::shared_ptr<Recorder> recording_on_the_desktop(ShellRig& rig) {
  RecorderEnvironment desktop;
  desktop.devices = platform::system_devices();
  auto recorder = new_recorder(std::move(desktop));
  AppConfig config;
  config.storage_dir = rig.tmp / "Kivo";
  rig.shell->manage_state(std::make_shared<AppState>(config, recorder));
  RecordingRequest req;
  req.storage_root = config.storage_dir;
  if (auto started = recorder->begin_recording(req); !started) {
    ADD_FAILURE() << "the recording did not start";
    return nullptr;
  }
  return recorder;
}

// The criticals and warnings that GLib, GTK and WebKit log in this process while it lives.
class GLibMessages {
 public:
  GLibMessages() { previous_ = g_log_set_default_handler(&GLibMessages::keep, this); }
  ~GLibMessages() { g_log_set_default_handler(previous_, nullptr); }
  GLibMessages(const GLibMessages&) = delete;
  GLibMessages& operator=(const GLibMessages&) = delete;
  std::vector<std::string> seen() {
    std::lock_guard g(mutex_);
    return seen_;
  }

 private:
  static void keep(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (!(level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
    auto* self = static_cast<GLibMessages*>(data);
    std::lock_guard g(self->mutex_);
    self->seen_.push_back(std::string(domain ? domain : "") + ": " + (message ? message : ""));
  }
  GLogFunc previous_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

std::string active_window() {
  auto out = platform::run_collect({"xprop", {"-root", "_NET_ACTIVE_WINDOW"}, std::nullopt}, 10s, false);
  return out ? out->stdout_data : "";
}

// Asks the window manager to close a window, as the title bar's close button or Alt+F4 do: it
// sends the window WM_DELETE_WINDOW.
void request_close(Display* d, unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

void request_close(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  request_close(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw));
}

bool has_state(GtkWindow* w, const char* state) { return xprop(xid(w), {"WM_STATE"}).find(state) != std::string::npos; }

TEST(UnderAWindowManager, ClosingHidesTheMainWindowAndOpenKivoBringsItBackFocused) {
  kivo::testing::WindowManager wm;
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(rig.shell->install_main_window_handler());
  GtkWindow* main = rig.shell->window("main");
  ASSERT_TRUE(testing::pump_until([&] { return xprop(xid(main), {"WM_STATE"}).find("Normal") != std::string::npos; }));
  request_close(main);
  ASSERT_TRUE(testing::pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main)); }, 10s));
  EXPECT_EQ(rig.shell->window("main"), main) << "the window is hidden, not destroyed";
  EXPECT_FALSE(rig.exit_code);

  // Shown again from the minimised state, and focused.
  gtk_widget_show(GTK_WIDGET(main));
  gtk_window_iconify(main);
  ASSERT_TRUE(testing::pump_until([&] { return xprop(xid(main), {"WM_STATE"}).find("Iconic") != std::string::npos; }));
  rig.shell->activate_tray_item("open");
  ASSERT_TRUE(testing::pump_until([&] { return xprop(xid(main), {"WM_STATE"}).find("Normal") != std::string::npos; }));
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", xid(main));
  EXPECT_TRUE(testing::pump_until([&] { return active_window().find(id) != std::string::npos; }, 10s))
      << active_window();
  EXPECT_THAT(xprop(xid(main), {"_NET_WM_STATE"}), Not(HasSubstr("_NET_WM_STATE_HIDDEN")));
}

TEST(UnderAWindowManager, ClosingDuringARecordingLeavesItRunning) {
  kivo::testing::WindowManager wm;
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(rig.shell->install_main_window_handler());
  auto recorder = recording_on_the_desktop(rig);
  ASSERT_TRUE(recorder);
  GtkWindow* main = rig.shell->window("main");
  ASSERT_TRUE(testing::pump_until([&] { return xprop(xid(main), {"WM_STATE"}).find("Normal") != std::string::npos; }));
  request_close(main);
  ASSERT_TRUE(testing::pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main)); }, 10s));
  EXPECT_EQ(recorder->recorder_state(), RecorderState::Recording);
  ASSERT_TRUE(recorder->end_recording(nullptr));
  EXPECT_TRUE(recorder->wait_for_captures_stopped(30s));
}

TEST(UnderAWindowManager, TheRecordingBarAsksForItsHints) {
  kivo::testing::WindowManager wm;
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(rig.shell->create_bar_window());
  GtkWindow* bar = rig.shell->window("recording-bar");
  ASSERT_TRUE(testing::pump_until([&] {
    return gtk_widget_get_mapped(GTK_WIDGET(bar)) &&
           xprop(xid(bar), {"_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") != std::string::npos;
  }));
  auto props = xprop(xid(bar), {"_NET_WM_STATE", "_MOTIF_WM_HINTS", "WM_NAME", "_NET_WM_WINDOW_TYPE"});
  EXPECT_THAT(props, HasSubstr("_NET_WM_STATE_ABOVE"));
  EXPECT_THAT(props, HasSubstr("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_THAT(props, HasSubstr("_NET_WM_STATE_SKIP_PAGER"));
  EXPECT_THAT(props, HasSubstr("\"Kivo Recording\""));
  // Motif hints: flags with decorations set, decorations 0.
  EXPECT_THAT(props, ::testing::ContainsRegex("_MOTIF_WM_HINTS\\(_MOTIF_WM_HINTS\\) = 0x[0-9a-f]*2, 0x[0-9a-f]+, 0x0"));
  // The user cannot resize it: the window manager is told one size.
  EXPECT_THAT(xprop(xid(bar), {"WM_NORMAL_HINTS"}),
              ::testing::AllOf(HasSubstr("program specified minimum size: 360 by 96"),
                               HasSubstr("program specified maximum size: 360 by 96")));
  GdkVisual* v = gtk_widget_get_visual(GTK_WIDGET(bar));
  EXPECT_EQ(gdk_visual_get_depth(v), 32) << "transparent: an ARGB visual";
}

TEST(UnderAWindowManager, TheWindowManagerClosingTheBarLeavesTheRecordingAndBringsTheMainWindowBack) {
  kivo::testing::WindowManager wm;
  GLibMessages messages;
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(rig.shell->install_main_window_handler());
  auto recorder = recording_on_the_desktop(rig);
  ASSERT_TRUE(recorder);

  // What the main page does when a recording is shown: main minimised, the bar created.
  GtkWindow* main = rig.shell->window("main");
  ASSERT_TRUE(testing::pump_until([&] { return has_state(main, "Normal"); }));
  ASSERT_EQ(rig.js(R"(await __KIVO__.window("main").minimize();
                      await __KIVO__.createWindow("recording-bar", {url: "recording-bar.html"}); return 1)"),
            "1");
  ASSERT_TRUE(rig.loaded("recording-bar"));
  GtkWindow* bar = rig.shell->window("recording-bar");
  ASSERT_TRUE(testing::pump_until([&] { return has_state(main, "Iconic") && has_state(bar, "Normal"); }));

  request_close(bar);
  ASSERT_TRUE(testing::pump_until([&] { return rig.shell->window("recording-bar") == nullptr; }, 10s))
      << "the shell still holds the closed bar";
  EXPECT_FALSE(rig.shell->exists("recording-bar"));
  // Later requests answer as for a window that never was.
  EXPECT_EQ(rig.js(R"(return await __KIVO__.getWindow("recording-bar"))"), "null");
  EXPECT_EQ(rig.js(R"(try { await __KIVO__.window("recording-bar").show(); return "shown"; } catch (e) { return e; })"),
            R"("window not found: recording-bar")");
  auto app = rig.shell->app_handle();
  for (int i = 0; i < 3; ++i) {
    app->emit_to("recording-bar", "recording-state-update", json::Ordered{{"is_paused", false}});
    testing::pump_for(100ms);
  }
  EXPECT_EQ(recorder->recorder_state(), RecorderState::Recording);
  // The main window is back, so the user can stop the recording there.
  EXPECT_TRUE(testing::pump_until([&] { return has_state(main, "Normal"); }, 10s)) << xprop(xid(main), {"WM_STATE"});
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));

  // The bar can come back for the same recording, and goes when the recording is stopped.
  EXPECT_EQ(rig.js(R"(await __KIVO__.createWindow("recording-bar", {url: "recording-bar.html"}); return 1)"), "1");
  ASSERT_TRUE(rig.loaded("recording-bar"));
  EXPECT_EQ(rig.js(R"(await __KIVO__.window("recording-bar").destroy(); await __KIVO__.window("main").show();
                      return await __KIVO__.getWindow("recording-bar"))"),
            "null");
  ASSERT_TRUE(recorder->end_recording(nullptr));
  EXPECT_TRUE(recorder->wait_for_captures_stopped(30s));
  testing::pump_for(200ms);
  EXPECT_THAT(messages.seen(), ::testing::IsEmpty());
}

TEST(UnderAWindowManager, TheBarWindowTakesTheSizeOfItsContentSmallerAndLarger) {
  kivo::testing::WindowManager wm;
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(rig.shell->create_bar_window());
  ASSERT_TRUE(rig.loaded("recording-bar"));
  GtkWindow* bar = rig.shell->window("recording-bar");
  auto size = [&] {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(bar));
    return std::pair{gdk_window_get_width(gw), gdk_window_get_height(gw)};
  };
  ASSERT_TRUE(testing::pump_until([&] { return has_state(bar, "Normal"); }));
  EXPECT_TRUE(testing::pump_until(
      [&] {
        return size() == std::pair{360, 96};
      },
      5s))
      << size().first << "x" << size().second;
  // The card grows with the live panel, collapses to the pill and opens again.
  for (auto [w, h] : {std::pair{360, 154}, std::pair{158, 46}, std::pair{360, 400}, std::pair{158, 46}}) {
    rig.js("await __KIVO__.window().setSize(" + std::to_string(w) + ", " + std::to_string(h) + "); return 1",
           "recording-bar");
    EXPECT_TRUE(testing::pump_until(
        [&] {
          return size() == std::pair{w, h};
        },
        5s))
        << "asked " << w << "x" << h << ", got " << size().first << "x" << size().second;
  }
}

// A program that cannot start says why in a dialog, and ends with the status of the failure
// once the user closed it.
TEST(UnderAWindowManager, AFatalStartUpErrorIsShownInAMessageAndEndsWithItsStatus) {
  kivo::testing::WindowManager wm;
  kivo::testing::TempDir home;
  // The data folder cannot hold its "models" folder: a file has its name.
  fs::create_directories(home / "data" / "com.kivo.recorder");
  kivo::testing::write_text(home / "data" / "com.kivo.recorder" / "models", "not a folder");
  platform::SpawnOptions opts;
  opts.pipe_stderr = true;
  opts.tie_to_helper_job = false;
  auto kivo = platform::spawn({"env",
                               {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                "XDG_CONFIG_HOME=" + (home / "config").string(), KIVO_SHELL_HARNESS},
                               std::nullopt},
                              opts);
  ASSERT_TRUE(kivo) << kivo.error().to_string();
  std::string errors;
  std::thread reader([&] {
    for (;;) {
      auto line = kivo->stderr_pipe().read_line();
      if (!line || !*line) return;
      errors += **line + "\n";
    }
  });
  // The message is a dialog titled "Kivo"; the test closes it as a user would.
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(display);
  std::string dialog;
  auto find_dialog = [&] {
    auto clients = platform::run_collect({"xprop", {"-root", "_NET_CLIENT_LIST"}, std::nullopt}, 10s, false);
    std::smatch m;
    std::string text = clients ? clients->stdout_data : "";
    std::regex id("0x[0-9a-f]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it) {
      auto props = xprop(std::stoul(it->str(), nullptr, 16), {"_NET_WM_NAME", "_NET_WM_WINDOW_TYPE"});
      if (props.find("= \"Kivo\"") != std::string::npos &&
          props.find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) {
        dialog = it->str();
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(testing::pump_until(find_dialog, 20s)) << "no message dialog";
  if (!dialog.empty()) request_close(display.get(), std::stoul(dialog, nullptr, 16));
  auto status = kivo->wait_for(20s);
  if (!status) {
    kivo->kill();
    kivo->wait();
  }
  reader.join();
  ASSERT_TRUE(status) << "still running after its message was closed";
  EXPECT_EQ(status->to_string(), "exit status: 1");
  EXPECT_THAT(errors, HasSubstr("Kivo could not start: Failed to create models directory\n"));
}

TEST(FatalErrorDialog, ShowsTheHeadlineOverTheFailure) {
  gtk_init(nullptr, nullptr);
  GtkWidget* dialog = fatal_error_dialog("Kivo could not start", "Failed to create models directory");
  gchar *text = nullptr, *secondary = nullptr;
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  EXPECT_STREQ(text, "Kivo could not start");
  EXPECT_STREQ(secondary, "Failed to create models directory");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Kivo");
  g_free(text);
  g_free(secondary);
  gtk_widget_destroy(dialog);
}

}  // namespace
}  // namespace kivo::shell
