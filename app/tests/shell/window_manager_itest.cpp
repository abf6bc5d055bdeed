// The windows under a real window manager (openbox): closing hides, "Open Kivo" restores and
// focuses, and the recording bar asks for its hints. Inside scripts/desktop-env.sh.
#include <gmock/gmock.h>

#include "app.h"
#include "platform/devices.h"
#include "platform/process.h"
#include "shell_rig.h"
#include "support/window_manager.h"

// Last: Xlib's macros (None, Bool, ...) clash with names above.
#include <gdk/gdkx.h>

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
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

std::string active_window() {
  auto out = platform::run_collect({"xprop", {"-root", "_NET_ACTIVE_WINDOW"}, std::nullopt}, 10s, false);
  return out ? out->stdout_data : "";
}

// What a window manager sends when the user clicks the title bar's close button.
void request_close(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  Display* d = GDK_WINDOW_XDISPLAY(gw);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = GDK_WINDOW_XID(gw);
  e.xclient.message_type = XInternAtom(d, "_NET_CLOSE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = 2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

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
  EXPECT_TRUE(testing::pump_until([&] { return active_window().find(id) != std::string::npos; }, 10s)) << active_window();
  EXPECT_THAT(xprop(xid(main), {"_NET_WM_STATE"}), Not(HasSubstr("_NET_WM_STATE_HIDDEN")));
}

TEST(UnderAWindowManager, ClosingDuringARecordingLeavesItRunning) {
  kivo::testing::WindowManager wm;
  ShellRig rig;
  ASSERT_TRUE(rig.loaded());
  ASSERT_TRUE(rig.shell->install_main_window_handler());
  RecorderEnvironment desktop;
  desktop.devices = platform::system_devices();
  auto recorder = new_recorder(std::move(desktop));
  AppConfig config;
  config.storage_dir = rig.tmp / "Kivo";
  rig.shell->manage_state(std::make_shared<AppState>(config, recorder));
  RecordingRequest req;
  req.storage_root = config.storage_dir;
  ASSERT_TRUE(recorder->begin_recording(req));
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
  GdkVisual* v = gtk_widget_get_visual(GTK_WIDGET(bar));
  EXPECT_EQ(gdk_visual_get_depth(v), 32) << "transparent: an ARGB visual";
}

}  // namespace
}  // namespace kivo::shell
