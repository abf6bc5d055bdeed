#pragma once
// The recording controls of the pages: start, stop, video on and off, the state, and the device
// and window lists. Every stop goes through stop_recording_core, whose post-stop thread decides
// between the live transcript and a post-call transcription.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "commands/records.h"
#include "config.h"
#include "live/session_handle.h"
#include "recorder.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

// Stores the live transcript of a folder as its transcript: the number of phrases stored, or the
// reason it could not.
using LiveTranscriptSaver = std::function<std::expected<std::size_t, std::string>(const std::filesystem::path&)>;

// The live module installs its saver here when it is built in; until then a stop with a live
// session falls back to the post-call transcription.
void install_live_transcript_saver(LiveTranscriptSaver saver);

struct PostStopOptions {
  LiveTranscriptSaver save_live_transcript;  // empty: the installed one
  std::chrono::milliseconds live_wait = std::chrono::seconds(60);
  // Runs the post-stop thread; a detached thread by default.
  std::function<void(std::function<void()>)> start_thread;
};

// What one post-stop thread is given.
struct PostStop {
  CurrentRecording recording;
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  std::optional<live::LiveResultChannel::Receiver> live_result;
  PostStopOptions options;
};

// The recorder request a start makes: a given argument wins (an empty text too), an absent one
// takes the setting.
RecordingRequest recording_request(const AppConfig& config, const std::optional<std::string>& detected_app,
                                   const std::optional<std::string>& system_device_id,
                                   const std::optional<std::string>& mic_device_id,
                                   const std::optional<bool>& screen_record,
                                   const std::optional<std::string>& screen_mode,
                                   const std::optional<std::string>& screen_window);

std::expected<void, RecorderError> start_recording(const std::shared_ptr<AppState>& state,
                                                   const std::optional<std::string>& detected_app,
                                                   const std::optional<std::string>& system_device_id,
                                                   const std::optional<std::string>& mic_device_id,
                                                   const std::optional<bool>& screen_record,
                                                   const std::optional<std::string>& screen_mode,
                                                   const std::optional<std::string>& screen_window);
std::expected<std::string, RecorderError> stop_recording(const std::shared_ptr<AppState>& state,
                                                         const std::shared_ptr<AppHandle>& app,
                                                         const PostStopOptions& options = {});
// The one stop of a recording (the command and the meeting monitor): ends it in the recorder and
// starts the post-stop thread.
std::expected<CurrentRecording, RecorderError> stop_recording_core(const std::shared_ptr<AppState>& state,
                                                                   const std::shared_ptr<AppHandle>& app,
                                                                   const PostStopOptions& options = {});
// The post-stop thread's body; nothing escapes it.
void finish_live_transcript(PostStop job);

std::expected<bool, RecorderError> toggle_video(const std::shared_ptr<AppState>& state,
                                                const std::optional<std::string>& screen_mode,
                                                const std::optional<std::string>& screen_window);
RecorderStatus get_recording_state(const std::shared_ptr<AppState>& state);
std::expected<std::vector<audio::AudioDeviceInfo>, audio::AudioError> list_audio_devices(
    const std::shared_ptr<AppState>& state);
std::vector<CapturableWindow> list_capturable_windows(const std::shared_ptr<AppState>& state);

}  // namespace kivo::commands

namespace kivo::audio {
json::Ordered answer_json(const AudioDeviceInfo& d);
}
