/*
 * Builds the application's parts in dependency order: folders and settings first, then the log,
 * the queue, the calendar cache and the recorder, which are joined in one shared state. That state
 * is handed to the host before the threads start, because they reach it through their context. A
 * failing required step ends the sequence with its error text and undoes nothing done before it,
 * while a calendar cache that fails to open is only logged.
 */
#include "shell/setup.h"

#include <iostream>

#include "commands/calendar.h"
#include "commands/recording.h"
#include "shell/services.h"
#include "shell/tick.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

// The result of create_directories is ignored because it is false for a folder that already
// exists, which counts as success here. The second test makes sure that the path really is a
// directory and not, say, a file of that name.
bool make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return !ec && fs::is_directory(p, ec);
}

}  // namespace

std::string tray_status_text(bool detection_enabled) {
  return detection_enabled ? "\u25CF Monitoring for meetings" : "\u25CB Meeting detection is off";
}

// The two rows with an empty id are separators, so six rows make four entries. The status text is
// fixed from the flag passed in when the rows are built.
std::vector<TrayRow> tray_menu_rows(bool detection_enabled) {
  return {{"status", tray_status_text(detection_enabled)},
          {"", ""},
          {"toggle_record", "Start Recording"},
          {"open", "Open Kivo"},
          {"", ""},
          {"quit", "Quit Kivo"}};
}

std::expected<void, std::string> register_logging(const fs::path& log_dir) {
  if (!make_dirs(log_dir)) return std::unexpected("Failed to create log directory " + log_dir.string());
  try {
    // Opening the file may throw, while callers expect an error value, so the exception is turned
    // into text here. Standard output is added only after the file has opened.
    log::open_file(log_dir / "kivo.log", kLogFileMaxBytes, log::Level::info, 0);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to open the log file: ") + e.what());
  }
  log::add_standard_output(log::Level::info);
  return {};
}

// The slots are taken by value because the thread bodies and the transcript saver are moved out of
// them.
std::expected<void, std::string> setup_app(ShellHost& host, SetupSlots slots) {
  // 1-4: the folders, before the log exists.
  auto app_data = host.resolve_app_data_dir();
  if (!app_data) return std::unexpected(std::string("Failed to get app data directory"));
  AppConfig config = load_config(*app_data);
  // Failures up to the log step can only be reported through the returned text, as there is no log
  // yet to write them to.
  if (!make_dirs(config.storage_dir)) return std::unexpected(std::string("Failed to create storage directory"));
  if (!make_dirs(*app_data / "models")) return std::unexpected(std::string("Failed to create models directory"));

  // 5: the log.
  if (auto logged = register_logging(*app_data / "logs"); !logged) return std::unexpected(logged.error());

  // 6: the transcription queue.
  QueueSeed seed{config.models_dir.value_or(*app_data), config.whisper_model, config.whisper_language,
                 config.transcription_engine, config.speech_locale};
  // Without a slot the queue stays null, and the port built from it below is null as well.
  std::shared_ptr<transcription::TranscriptionQueue> queue =
      slots.transcription_queue ? slots.transcription_queue(seed) : nullptr;

  // 7: the calendar cache; without one the application runs on.
  auto app_data_again = host.resolve_app_data_dir();
  if (!app_data_again) return std::unexpected(std::string("Failed to get app data directory"));
  std::shared_ptr<calendar::CalendarCache> calendar_cache;
  if (slots.calendar_cache) {
    if (auto opened = slots.calendar_cache(*app_data_again); opened) {
      calendar_cache = std::move(*opened);
    } else {
      logger()->error("Failed to open calendar cache: {}", opened.error());
    }
  }

  // 8: the recorder.
  std::shared_ptr<Recorder> recorder = slots.recorder ? slots.recorder() : new_recorder(RecorderEnvironment{});

  // 9: the shared state, whole: the settings of step 2, the parts of steps 6 to 8 and the
  // services the commands reach through it. No slot is filled later.
  auto state = std::make_shared<AppState>(config, std::move(recorder));
  // The state gets a copy of the config, not a moved one, since the tray step still reads
  // detection_enabled from it.
  state->transcription_queue = std::move(queue);
  state->calendar_cache = std::move(calendar_cache);
  // Reads the queue back from the state because the local pointer has just been moved from;
  // passing the local would give a null port.
  state->queue_port = queue_port(state->transcription_queue);
  state->update_check = slots.update_check ? slots.update_check() : nullptr;
  state->meeting_scanner = slots.meeting_scanner ? slots.meeting_scanner() : nullptr;
  // Must come before the callback and the threads below, which find the state through the host.
  host.manage_state(state);

  // 10: the recording-started callback, on the recorder of the managed state; and the saver of
  // a live call's transcript, which the stop uses.
  if (slots.on_recording_started) {
    if (auto managed = host.state()) {
      // The slot runs once, here, and what it returns is installed as the callback; it receives a
      // context, not the state itself.
      managed->recorder->set_on_recording_started(slots.on_recording_started(host.thread_context()));
    }
  }
  if (slots.live_transcript_saver) commands::install_live_transcript_saver(std::move(slots.live_transcript_saver));

  // 11-14: the long-lived threads, each once, in this order.
  if (!slots.recording_tick) {
    // Filling the empty slot means the tick thread is always started, unlike the other threads,
    // which an empty slot leaves out.
    slots.recording_tick = [](ThreadContext ctx) { recording_tick_loop(std::move(ctx), one_second_sleeper()); };
  }
  // An empty body counts as success. A body is moved out of its slot, so each slot can be spawned
  // only once. The closure owns the body and a context taken now, holding no reference to this
  // function's locals, because the detached thread may outlive the call.
  auto spawn = [&](ThreadBody& body) -> std::expected<void, std::string> {
    if (!body) return {};
    return host.spawn_detached([body = std::move(body), ctx = host.thread_context()]() mutable { body(ctx); });
  };
  if (auto r = spawn(slots.recovery_sweep); !r) return std::unexpected(r.error());
  if (auto r = spawn(slots.recording_tick); !r) return std::unexpected(r.error());
  if (auto r = spawn(slots.meeting_monitor); !r) return std::unexpected(r.error());
  // Installed before the sync thread starts, so that the thread finds the shared services in place
  // from its first pass.
  if (slots.calendar_services) commands::install_calendar_services(slots.calendar_services());
  if (slots.calendar_sync) {
    std::cerr << "[KIVO] Starting calendar sync...\n";
    if (auto r = spawn(slots.calendar_sync); !r) return std::unexpected(r.error());
    std::cerr << "[KIVO] Calendar sync thread spawned\n";
  }

  // 15-17: the tray.
  if (auto tray = host.build_tray(kTrayId, tray_menu_rows(config.detection_enabled), kTrayTooltip); !tray) {
    // The threads started above are already running at this point and are not stopped by this
    // return.
    return std::unexpected(tray.error());
  }

  // 18: the main window hides on close.
  if (!host.install_main_window_handler()) return std::unexpected(std::string("main window not found"));
  // Success does not mean that every part exists: the calendar cache may be null after a logged
  // error, and parts with empty slots were left out.
  return {};
}

}  // namespace kivo::shell
