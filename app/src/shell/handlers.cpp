/*
 * Turns tray and window events into calls on the application, and ends the program in order.
 * Closing the main window only hides it; leaving goes through quit_application(), which starts the
 * stop of a running recording and then hands the bounded waiting and the exit to run_detached.
 */
#include "shell/handlers.h"

#include <future>

#include "util/log.h"

namespace kivo::shell {

namespace {
auto logger() { return log::get("kivo_lib"); }
}  // namespace

void bring_main_forward(WindowOps& windows) {
  if (!windows.exists(kMainLabel)) return;
  windows.show(kMainLabel);
  windows.unminimize(kMainLabel);
  windows.focus(kMainLabel);
}

void on_tray_menu_event(DesktopActions& actions, std::string_view id) {
  if (id == "toggle_record") {
    actions.emit_all("tray-toggle-record", nullptr);
  } else if (id == "open") {
    bring_main_forward(actions);
  } else if (id == "quit") {
    actions.quit();
  }
}

void on_tray_icon_event(DesktopActions& actions, TrayIconEvent event) {
  if (event == TrayIconEvent::MiddleClick) bring_main_forward(actions);
}

bool on_main_window_event(DesktopActions& actions, MainWindowEvent event) {
  if (event != MainWindowEvent::CloseRequested) return false;
  actions.hide(kMainLabel);
  return true;
}

void quit_application(const QuitPlan& plan) {
  auto state = plan.state ? plan.state() : nullptr;
  std::shared_ptr<Recorder> recorder = state ? state->recorder : nullptr;
  // Shared because the callback must be copyable and may run after this function has returned.
  auto answered = std::make_shared<std::promise<void>>();
  auto answer = answered->get_future().share();
  bool stopping = false;
  if (recorder && recorder->recorder_state() == RecorderState::Recording && plan.commands) {
    logger()->info("Quit during a recording: stopping it first");
    stopping = plan.commands("stop_recording", "{}", [answered](std::expected<std::string, std::string> r) {
      if (!r) logger()->warn("Stopping the recording on quit failed: {}", r.error());
      answered->set_value();
    });
    if (!stopping) logger()->warn("Quit during a recording: no stop command; its WAV files stay as written");
  }
  // With no stop under way the promise is fulfilled here, or the task below would wait out the
  // whole limit.
  if (!stopping) answered->set_value();
  // Everything needed is copied in, since plan is a reference that may be gone when this runs.
  plan.run_detached([recorder, answer, limit = plan.wait_limit, exit = plan.exit] {
    // One deadline covers both waits: with 10000 ms, a stop answered after 4000 leaves 6000 for
    // the captures.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (answer.wait_until(deadline) != std::future_status::ready) {
      logger()->warn("Quit: the stop did not answer in time");
    } else if (recorder) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!recorder->wait_for_captures_stopped(std::max(left, std::chrono::milliseconds(0)))) {
        logger()->warn("Quit: the captures did not stop in time");
      }
    }
    exit(0);
  });
}

}  // namespace kivo::shell
