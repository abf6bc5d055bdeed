// The commands too small for a family of their own: what transcription can run here, pausing,
// the network log and one meeting-detection pass.
#include "app.h"
#include "commands/table.h"
#include "detection/scan.h"
#include "network_log.h"
#include "recorder.h"
#include "transcription/engine.h"

namespace kivo::commands {

namespace {

TranscriptionCapabilities get_transcription_capabilities() {
  return {.apple_speech_available = false,
          .whisper_available = transcription::whisper_available(),
          .default_engine = "whisper"};
}

std::expected<bool, RecorderError> toggle_pause(const std::shared_ptr<AppState>& state) {
  if (!state->recorder) return std::unexpected(RecorderError::not_recording());
  return state->recorder->toggle_recording_pause();
}

void clear_network_log() { network_log_clear(); }

std::vector<NetworkLogEntry> get_network_log() { return network_log_snapshot(); }

// The scan comes from the detection module; until the setup sequence installs one, saying so
// is the honest answer (an empty list would claim that a pass found nothing). Switched off,
// detection looks at nothing: no meeting.
std::expected<std::vector<detection::DetectedMeeting>, std::string> detect_meetings(
    const std::shared_ptr<AppState>& state) {
  if (!state->settings.copy().detection_enabled) return std::vector<detection::DetectedMeeting>{};
  if (!state->meeting_scanner) return std::unexpected(std::string("Meeting detection is not available"));
  return state->meeting_scanner->scan_for_meetings();
}

}  // namespace

void register_inline_commands(Table& table) {
  // When whisper-cli is only on the search path, the check starts it and waits (about 65 ms):
  // too long for the window's thread.
  table.add(async_command("get_transcription_capabilities", &get_transcription_capabilities));
  // The recorder's state lock is held while a start talks to the sound server.
  table.add(async_command("toggle_pause", &toggle_pause, state()));
  table.add(sync_command("clear_network_log", &clear_network_log));
  table.add(sync_command("get_network_log", &get_network_log));
  // A pass asks the sound server, the X display and the process table (Home asks every 5 s).
  table.add(async_command("detect_meetings", &detect_meetings, state()));
}

}  // namespace kivo::commands
