/*
 * Carries out the recording controls that the pages call by name. A start merges the call's
 * arguments with a copy of the settings and hands the resulting request to the recorder; a video
 * toggle merges its mode and window the same way. A stop ends the recording first, then passes a
 * job to a background thread, which either stores the live transcript or queues a post-call
 * transcription. The installed transcript saver is state shared between threads and is reached
 * under its own mutex. The remaining functions report the recorder's state, sound devices and
 * windows.
 */
#include "commands/recording.h"

#include <thread>

#include "app.h"
#include "app_handle.h"
#include "commands/table.h"
#include "platform/processes.h"
#include "transcription/queue.h"
#include "util/log.h"
#include "util/text.h"
#include "video/capture.h"

namespace kivo::audio {
// Sits in kivo::audio so that an unqualified answer_json call on a device finds it through
// argument-dependent lookup.
json::Ordered answer_json(const AudioDeviceInfo& d) { return to_json(d); }
}  // namespace kivo::audio

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::commands"); }

// A function-local static is built on first use, so a saver can be installed even while other
// files' globals are still being initialised.
std::mutex& saver_mutex() {
  static std::mutex m;
  return m;
}
// Hold saver_mutex for as long as the returned reference is used; the reference itself gives no
// protection.
LiveTranscriptSaver& installed_saver() {
  static LiveTranscriptSaver saver;
  return saver;
}

// Returns a copy, so the lock is released before the saver runs and a slow save does not block an
// install. A saver in the options wins without the lock being taken.
LiveTranscriptSaver current_saver(const PostStopOptions& options) {
  if (options.save_live_transcript) return options.save_live_transcript;
  std::lock_guard g(saver_mutex());
  return installed_saver();
}

// Unlike value_or, the result stays optional: with neither an argument nor a setting the recorder
// receives nullopt, not an invented default.
template <class T>
std::optional<T> given_or(const std::optional<T>& given, const std::optional<T>& setting) {
  return given ? given : setting;
}

// "transcription-status" as the live transcript's store reports it: keys in alphabetical order.
void emit_live_complete(AppHandle& app, const std::string& dir_name) {
  json::Ordered payload = json::Ordered::object();
  payload["dir_name"] = dir_name;
  payload["error"] = nullptr;
  payload["status"] = "complete";
  // The transcript is already stored by now. An exception let out here would reach the caller's
  // handler and be logged as failed post-stop work.
  try {
    app.emit(transcription::kTranscriptionStatusEvent, payload);
  } catch (...) {
    // The pages learn of it on their next look.
  }
}

// The lock is held from the engine check to the end of the enqueue, as both work on the same
// queue. Without a queue or a usable engine it returns quietly and nothing is enqueued.
void queue_post_call(const PostStop& job) {
  if (!job.state || !job.state->transcription_queue) return;
  auto& queue = *job.state->transcription_queue;
  auto lock = queue.lock();
  if (!transcription::resolve_transcription_engine(queue)) return;
  transcription::enqueue_transcription(queue, job.recording, job.app);
}

}  // namespace

// Replaces whatever was installed before. Installing an empty function takes the saver away, and
// later live stops then fall back to post-call transcription.
void install_live_transcript_saver(LiveTranscriptSaver saver) {
  std::lock_guard g(saver_mutex());
  installed_saver() = std::move(saver);
}

RecordingRequest recording_request(const AppConfig& config, const std::optional<std::string>& detected_app,
                                   const std::optional<std::string>& system_device_id,
                                   const std::optional<std::string>& mic_device_id,
                                   const std::optional<bool>& screen_record,
                                   const std::optional<std::string>& screen_mode,
                                   const std::optional<std::string>& screen_window) {
  RecordingRequest r;
  r.storage_root = config.storage_dir;
  r.detected_app = detected_app;
  r.system_device_id = given_or(system_device_id, config.system_device_id);
  r.mic_device_id = given_or(mic_device_id, config.mic_device_id);
  // Presence decides, not truth: a given false beats a default of true, and only an absent
  // argument takes the setting.
  r.screen_recording = screen_record.value_or(config.screen_record_default);
  r.screen_mode = screen_mode.value_or(config.screen_record_mode);
  r.window_title = given_or(screen_window, config.screen_record_window);
  // No argument exists for the frame rate, so it comes from the settings alone.
  r.frame_rate = config.screen_record_fps;
  return r;
}

std::expected<void, RecorderError> start_recording(const std::shared_ptr<AppState>& state,
                                                   const std::optional<std::string>& detected_app,
                                                   const std::optional<std::string>& system_device_id,
                                                   const std::optional<std::string>& mic_device_id,
                                                   const std::optional<bool>& screen_record,
                                                   const std::optional<std::string>& screen_mode,
                                                   const std::optional<std::string>& screen_window) {
  logger()->info("start_recording command called");
  // One copy serves the whole request, so a settings change made meanwhile cannot mix old and new
  // values.
  const AppConfig config = state->settings.copy();
  if (!state->recorder) return std::unexpected(RecorderError::audio("no recorder"));
  return state->recorder->begin_recording(recording_request(config, detected_app, system_device_id, mic_device_id,
                                                            screen_record, screen_mode, screen_window));
}

std::expected<CurrentRecording, RecorderError> stop_recording_core(const std::shared_ptr<AppState>& state,
                                                                   const std::shared_ptr<AppHandle>& app,
                                                                   const PostStopOptions& options) {
  if (!state->recorder) return std::unexpected(RecorderError::not_recording());
  auto& recorder = *state->recorder;
  // With the setting off, had_live stays false, the receiver is never taken and the recording goes
  // to the post-call queue even if a live session ran.
  const bool live_replaces = state->settings.copy().live_replaces_post_call;
  // Asked before the stop: the stop hands the live session to the finalise thread.
  const bool had_live = live_replaces && recorder.has_live_session();
  // If this fails, no post-stop thread is started and nothing is queued.
  auto ended = recorder.end_recording_in_full(app);
  if (!ended) return std::unexpected(ended.error());
  // A duration that could not be stored is the command's answer, but the recording has stopped
  // and is being finalised all the same: it is queued (or keeps its live transcript) as any.
  const CurrentRecording& stopped = ended->recording;

  // The job copies the recording. `stopped` refers into `ended`, so it is still whole for the
  // return below after the job has been moved away.
  PostStop job{stopped, state, app, std::nullopt, options};
  // Taken after the stop, which makes it.
  if (had_live) job.live_result = recorder.take_live_result_receiver();
  // std::function accepts only copyable callables, so the job is held through a shared_ptr in case
  // it can only be moved. The body moves the job out, so it must run once only.
  auto shared = std::make_shared<PostStop>(std::move(job));
  auto body = [shared] { finish_live_transcript(std::move(*shared)); };
  try {
    if (options.start_thread) {
      options.start_thread(body);
    } else {
      // The stop answers without waiting for the transcript. The job's shared pointers keep the
      // state and the app alive while the detached thread works.
      std::thread(body).detach();
    }
  } catch (const std::system_error& e) {
    // Only the follow-up work is lost here; the stop still returns its own result below.
    logger()->error("Could not start the post-stop thread ({}); the recording was not queued", e.what());
  }
  if (ended->storage_error) return std::unexpected(*ended->storage_error);
  return stopped;
}

std::expected<std::string, RecorderError> stop_recording(const std::shared_ptr<AppState>& state,
                                                         const std::shared_ptr<AppHandle>& app,
                                                         const PostStopOptions& options) {
  auto stopped = stop_recording_core(state, app, options);
  if (!stopped) return std::unexpected(stopped.error());
  // A native path need not be valid UTF-8, so it is converted before it becomes the command's text
  // answer.
  return text::to_valid_utf8(stopped->folder.native());
}

// Takes the job by value, so the thread owns all it uses. Without a live receiver it goes straight
// to the queue.
void finish_live_transcript(PostStop job) {
  try {
    if (job.live_result) {
      (void)job.live_result->wait_for(job.options.live_wait);
      // The outcome of the wait is ignored: after a timeout, 60 seconds by default, the save is
      // still tried, and its result decides what follows.
      auto saver = current_saver(job.options);
      std::expected<std::size_t, std::string> saved =
          saver ? saver(job.recording.folder) : std::unexpected(std::string("live transcripts are not available"));
      // A result of 12 phrases announces completion and returns, which keeps the recording out of
      // the queue. A result of 0, or an error, falls through to queue_post_call.
      if (saved && *saved > 0) {
        logger()->info("Saved the live transcript ({} phrases) as the transcript", *saved);
        if (job.app) emit_live_complete(*job.app, job.recording.dir_name());
        return;
      }
      if (saved) {
        logger()->info("Live transcript empty; running post-call transcription");
      } else {
        logger()->warn("Live transcript not saved ({}); running post-call transcription", saved.error());
      }
    }
    queue_post_call(job);
  } catch (const std::exception& e) {
    // An exception leaving a thread's function would end the whole process through std::terminate,
    // so it is logged here instead.
    logger()->error("Post-stop work for {} failed: {}", job.recording.dir_name(), e.what());
  } catch (...) {
    logger()->error("Post-stop work for {} failed", job.recording.dir_name());
  }
}

std::expected<bool, RecorderError> toggle_video(const std::shared_ptr<AppState>& state,
                                                const std::optional<std::string>& screen_mode,
                                                const std::optional<std::string>& screen_window) {
  const AppConfig config = state->settings.copy();
  if (!state->recorder) return std::unexpected(RecorderError::not_recording());
  // Mode and window fall back to the settings one by one, as for a start, so a call may give just
  // one of them.
  return state->recorder->toggle_recording_video(screen_mode.value_or(config.screen_record_mode),
                                                 given_or(screen_window, config.screen_record_window),
                                                 config.screen_record_fps);
}

RecorderStatus get_recording_state(const std::shared_ptr<AppState>& state) {
  RecorderStatus s;
  // With no recorder the pages still get an answer, not an error: "idle", with the other fields at
  // their defaults.
  if (!state->recorder) {
    s.state = "idle";
    return s;
  }
  const auto& r = *state->recorder;
  s.state = to_string(r.recorder_state());
  s.elapsed_seconds = r.recording_elapsed_seconds();
  s.detected_app = r.current_detected_app();
  s.is_paused = r.paused();
  s.has_video = r.has_video();
  s.dir_name = r.current_recording_dir_name();
  return s;
}

std::expected<std::vector<audio::AudioDeviceInfo>, audio::AudioError> list_audio_devices(
    const std::shared_ptr<AppState>& state) {
  if (!state->recorder || !state->recorder->devices().audio) {
    // An error rather than an empty list, so the pages can tell a missing sound system from one
    // without devices.
    return std::unexpected(audio::AudioError::no_device("no sound system"));
  }
  return audio::enumerate_audio_devices(*state->recorder->devices().audio);
}

std::vector<CapturableWindow> list_capturable_windows(const std::shared_ptr<AppState>& state) {
  std::vector<CapturableWindow> out;
  // Here a missing recorder or screen source gives an empty list, since this command has no error
  // to return.
  if (!state->recorder || !state->recorder->devices().screen) return out;
  auto processes = platform::make_system_process_table();
  for (auto& w : video::enumerate_capturable_windows(*state->recorder->devices().screen, *processes)) {
    // This loop is the last use of the enumerated windows, so their texts are moved rather than
    // copied.
    out.push_back(CapturableWindow{std::move(w.title), std::move(w.process_name)});
  }
  return out;
}

void register_recording_commands(Table& table) {
  // The argument descriptions follow the order of start_recording's parameters. Several are
  // optional texts of the same type, so swapping two would still compile but would feed the wrong
  // parameter.
  table.add(async_command("start_recording", &start_recording, state(), optional_text("detectedApp"),
                          optional_text("systemDeviceId"), optional_text("micDeviceId"),
                          optional_boolean("screenRecord"), optional_text("screenMode"),
                          optional_text("screenWindow")));
  // A lambda is needed because a function pointer loses default arguments, and stop_recording
  // takes its options by default here.
  table.add(async_command(
      "stop_recording",
      [](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a) { return stop_recording(s, a); },
      state(), app_handle()));
  table.add(async_command("toggle_video", &toggle_video, state(), optional_text("screenMode"),
                          optional_text("screenWindow")));
  table.add(async_command("get_recording_state", &get_recording_state, state()));
  table.add(async_command("list_audio_devices", &list_audio_devices, state()));
  table.add(async_command("list_capturable_windows", &list_capturable_windows, state()));
}

}  // namespace kivo::commands
