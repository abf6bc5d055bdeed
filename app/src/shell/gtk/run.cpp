#include "shell/gtk/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <iostream>

#include "kivo_version.h"
#include "app.h"
#include "calendar/cache.h"
#include "calendar/settings.h"
#include "calendar/store.h"
#include "commands/calendar.h"
#include "platform/devices.h"
#include "commands/recording.h"
#include "detection/pass.h"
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

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct Running {
  RunOptions options;
  std::shared_ptr<const PageAssets> assets;
  bool automation = false;
  std::unique_ptr<GtkShell> shell;
  int status = 0;
  // Where the meeting monitor and the pages' detection pass look.
  detection::DetectionSources detection;
};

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
  r.shell->create_main_window();
  auto set_up = setup_app(*r.shell, std::move(r.options.slots));
  // The pages' own detection pass; before the first page can ask for it.
  if (auto state = r.shell->state(); set_up && state && !state->meeting_scanner) {
    state->meeting_scanner = detection::make_meeting_scanner(r.detection);
  }
  if (!set_up) {
    report_fatal_error("Kivo could not start", set_up.error());
    r.status = 1;
    g_application_quit(G_APPLICATION(app));
    return;
  }
  if (r.options.commands) r.shell->set_command_handler(r.options.commands(r.shell->state(), r.shell->app_handle()));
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
        j->result = PageAssets::decode(j->table);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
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
  auto assets = build_context(options.table);
  if (!assets) {
    report_fatal_error("Kivo could not read its embedded pages", assets.error());
    return 101;
  }
  r.assets = std::make_shared<const PageAssets>(std::move(*assets));
  r.options = std::move(options);
  if (!r.options.slots.transcription_queue) {
    r.options.slots.transcription_queue = [](AppState& state, const QueueSeed& seed) {
      transcription::QueueEnvironment env;
      env.engine.app_data_dir = app_data_dir();
      if (env.engine.app_data_dir) {
        env.speakers =
            speaker_labeller(std::make_shared<diarisation::SidecarSpeakerTurns>(*env.engine.app_data_dir));
      }
      state.transcription_queue =
          transcription::new_transcription_queue(seed.base_dir, seed.whisper_language, seed.whisper_model,
                                                 seed.transcription_engine, seed.speech_locale, std::move(env));
      // The commands reach the queue and the update check through the state's service slots.
      connect_services(state);
    };
  }
  if (!r.options.slots.recorder) {
    r.options.slots.recorder = [] {
      RecorderEnvironment env;
      env.devices = platform::system_devices();
      return new_recorder(std::move(env));
    };
  }

  if (!r.options.slots.on_recording_started) {
    r.options.slots.on_recording_started = on_recording_started_slot(live_call_starter());
    commands::install_live_transcript_saver(save_live_call_transcript);
  }
  if (!r.options.slots.recovery_sweep) {
    RecoveryEnv recovery;
    recovery.queue = [](AppState& state) { return recovery_queue(state.transcription_queue); };
    r.options.slots.recovery_sweep = recovery_sweep_body(std::move(recovery));
  }

  r.detection = {platform::make_system_process_table(), platform::make_system_screen(),
                 platform::make_system_mic_usage()};
  if (!r.options.slots.meeting_monitor) {
    r.options.slots.meeting_monitor = meeting_monitor_body(r.detection);
  }

  // The calendars: the cache in the application data folder, the accounts in the keyring, and
  // the periodic sync on the build's provider settings.
  if (!r.options.slots.calendar_cache) {
    r.options.slots.calendar_cache = [](AppState& state, const fs::path& dir) -> std::expected<void, std::string> {
      auto cache = calendar::open_calendar_cache(dir);
      if (!cache) return std::unexpected(cache.error().to_string());
      state.calendar_cache = std::move(*cache);
      return {};
    };
  }
  if (!r.options.slots.calendar_sync) {
    calendar::ProviderEnvironment env;
    env.settings = calendar::built_calendar_settings();
    env.store = platform::make_system_credential_store(std::string(calendar::kCredentialSchema));
    commands::install_calendar_services(commands::make_calendar_services(std::move(env)));
    r.options.slots.calendar_sync = [](ThreadContext ctx) { commands::run_calendar_sync_loop(ctx.state, *ctx.app); };
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Kivo needs a graphical desktop, and no display could be opened"
              << (g_getenv("DISPLAY") || g_getenv("WAYLAND_DISPLAY") ? "." : " (DISPLAY is not set).") << "\n";
    return 1;
  }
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
  char program[] = "kivo";
  char* argv[] = {program, nullptr};
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  r.shell.reset();
  g_object_unref(app);
  return r.status != 0 ? r.status : status;
}

}  // namespace kivo::shell
