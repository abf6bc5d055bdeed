/*
 * Brings the program from its arguments to the GTK main loop and back to an exit status. run()
 * decodes the embedded pages, fills the setup slots and opens the display, then hands control to
 * the GtkApplication, whose first activation builds the shell and runs the setup sequence. A
 * Running on run()'s stack carries options, pages, shell and status between these steps. A failure
 * during setup is stored there, since the activation handler returns nothing.
 */
#include "shell/gtk/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <iostream>

#include "app.h"
#include "calendar/cache.h"
#include "calendar/settings.h"
#include "calendar/store.h"
#include "commands/calendar.h"
#include "detection/pass.h"
#include "kivo_version.h"
#include "platform/devices.h"
#include "platform/mic_usage.h"
#include "shell/gtk/dialogs.h"
#include "shell/live_call.h"
#include "shell/recovery.h"
#include "shell/services.h"
#include "transcription/queue.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

// 8 MiB, set explicitly so that decoding the pages does not depend on the default thread stack
// size.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The activation handler gets this as a raw pointer, which holds because run() keeps it on its
// stack until the main loop has returned.
struct Running {
  RunOptions options;
  std::shared_ptr<const PageAssets> assets;
  bool automation = false;
  std::unique_ptr<GtkShell> shell;
  int status = 0;
};

// The desktop's part builders for the slots a caller left empty. They only build: the setup
// sequence decides when each runs and where its part goes.
void fill_desktop_slots(SetupSlots& slots) {
  if (!slots.transcription_queue) {
    slots.transcription_queue = [](const QueueSeed& seed) {
      transcription::QueueEnvironment env;
      env.engine.app_data_dir = app_data_dir();
      // Without an application data folder env.speakers stays empty and the queue is still built.
      if (env.engine.app_data_dir) {
        env.speakers = speaker_labeller(std::make_shared<diarisation::SidecarSpeakerTurns>(*env.engine.app_data_dir));
      }
      return transcription::new_transcription_queue(seed.base_dir, seed.whisper_language, seed.whisper_model,
                                                    seed.transcription_engine, seed.speech_locale, std::move(env));
    };
  }
  // The calendars: the cache in the application data folder, the accounts in the keyring, and
  // the periodic sync on the build's provider settings.
  if (!slots.calendar_cache) {
    slots.calendar_cache =
        [](const fs::path& dir) -> std::expected<std::shared_ptr<calendar::CalendarCache>, std::string> {
      auto cache = calendar::open_calendar_cache(dir);
      if (!cache) return std::unexpected(cache.error().to_string());
      return std::move(*cache);
    };
  }
  if (!slots.recorder) {
    slots.recorder = [] {
      RecorderEnvironment env;
      env.devices = platform::system_devices();
      return new_recorder(std::move(env));
    };
  }
  // Where the meeting monitor and the pages' detection pass look.
  const detection::DetectionSources detection{platform::make_system_process_table(), platform::make_system_screen(),
                                              platform::make_system_mic_usage()};
  if (!slots.meeting_scanner) {
    slots.meeting_scanner = [detection] { return detection::make_meeting_scanner(detection); };
  }
  if (!slots.update_check) slots.update_check = [] { return update_check(); };
  if (!slots.on_recording_started) {
    // These two are filled as a pair: a caller that brings its own on_recording_started keeps its
    // own live_transcript_saver too, even an empty one.
    slots.on_recording_started = on_recording_started_slot(live_call_starter());
    slots.live_transcript_saver = save_live_call_transcript;
  }
  if (!slots.recovery_sweep) {
    RecoveryEnv recovery;
    recovery.queue = [](AppState& state) { return recovery_queue(state.transcription_queue); };
    // The retry slot copies the environment before the sweep moves from it, so this order matters.
    // It is filled only together with the sweep.
    if (!slots.recovery) slots.recovery = [recovery] { return recovery_retry(recovery); };
    slots.recovery_sweep = recovery_sweep_body(std::move(recovery));
  }
  if (!slots.meeting_monitor) slots.meeting_monitor = meeting_monitor_body(detection);
  if (!slots.calendar_sync) {
    slots.calendar_services = [] {
      calendar::ProviderEnvironment env;
      env.settings = calendar::built_calendar_settings();
      env.store = platform::make_system_credential_store(std::string(calendar::kCredentialSchema));
      return commands::make_calendar_services(std::move(env));
    };
    slots.calendar_sync = [](ThreadContext ctx) { commands::run_calendar_sync_loop(ctx.state, *ctx.app); };
  }
}

void start_application(GtkApplication* app, Running& r) {
  ShellOptions so;
  so.assets = r.assets;
  so.launcher = r.options.launcher;
  so.notifier = r.options.notifier;
  so.automation = r.automation;
  so.console_to_stdout = r.options.console_to_stdout;
  so.version = std::string(kVersion);
  so.exit = r.options.exit;
  so.quit_wait = r.options.quit_wait;
  so.adopt_window = [app](GtkWindow* w) { gtk_application_add_window(app, w); };
  if (auto data = kivo::app_data_dir()) {
    so.web_data_dir = *data / "webview";
    so.web_cache_dir = *data / "webview-cache";
  }
  r.shell = std::make_unique<GtkShell>(std::move(so));
  // The window "main" comes first: the last step of the setup sequence hooks its close.
  r.shell->create_main_window();
  // The whole start-up order, the shared state included, is the setup sequence's.
  auto set_up = setup_app(*r.shell, std::move(r.options.slots));
  // The shell exists by now, but the hold below has not been taken. The status is set here because
  // g_application_quit carries none, and run() prefers it.
  if (!set_up) {
    report_fatal_error("Kivo could not start", set_up.error());
    r.status = 1;
    g_application_quit(G_APPLICATION(app));
    return;
  }
  // The command door on the state the sequence built, before any page has loaded.
  if (r.options.commands) r.shell->set_command_handler(r.options.commands(r.shell->state(), r.shell->app_handle()));
  // Keeps the main loop running even when no window is left. Taken only after setup has succeeded.
  g_application_hold(G_APPLICATION(app));
  r.shell->show_main_page();
  logger()->info("Kivo {} started", kVersion);
}

}  // namespace

std::expected<PageAssets, std::string> build_context(std::span<const AssetRow> table) {
  struct Job {
    std::span<const AssetRow> table;
    std::expected<PageAssets, std::string> result = std::unexpected(std::string("not run"));
  } job{table};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        // Written without a lock: the join below ends the thread before job.result is read, and
        // also keeps `job` on the stack while the thread uses it.
        j->result = PageAssets::decode(j->table);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Ends the process instead of returning an error. The report can be made this early because
    // report_fatal_error tries to initialise GTK itself.
    report_fatal_error("Kivo could not start", "failed to start the context thread (" + std::to_string(rc) + ")");
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

int run(RunOptions options) {
  Running r;
  for (const auto& a : options.args) {
    if (a == "--automation") {
#ifdef KIVO_AUTOMATION
      r.automation = true;
#else
      std::cerr << "kivo: this build has no automation\n";
      return 2;
#endif
    }
  }
  // Must come before `options` is moved into r, as it reads options.table; the arguments are read
  // earlier for the same reason.
  auto assets = build_context(options.table);
  if (!assets) {
    report_fatal_error("Kivo could not read its embedded pages", assets.error());
    return 101;
  }
  r.assets = std::make_shared<const PageAssets>(std::move(*assets));
  r.options = std::move(options);
  // What the setup sequence builds its parts with on this desktop.
  fill_desktop_slots(r.options.slots);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Kivo needs a graphical desktop, and no display could be opened"
              << (g_getenv("DISPLAY") || g_getenv("WAYLAND_DISPLAY") ? "." : " (DISPLAY is not set).") << "\n";
    return 1;
  }
  // An automation run is non-unique, so it starts its own instance even while Kivo is open;
  // otherwise a second start only activates the first.
  GtkApplication* app =
      gtk_application_new(kApplicationId, r.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer data) {
                     auto* run = static_cast<Running*>(data);
                     // A second start of the program lands here in the first one.
                     if (run->shell) {
                       bring_main_forward(*run->shell);
                       return;
                     }
                     start_application(a, *run);
                   }),
                   &r);
  // GApplication gets a fixed argument list, since it would reject options it does not know, such
  // as --automation. The array is writable because argv takes char*.
  char program[] = "kivo";
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  // The shell goes before the application: its adopt_window callback holds the raw `app` pointer.
  r.shell.reset();
  g_object_unref(app);
  // After a failed setup the loop itself may end with 0; r.status is 1 then and wins.
  return r.status != 0 ? r.status : status;
}

}  // namespace kivo::shell
