#pragma once
// The transcript of a recording and the transcription queue as the pages reach them: read the
// transcript, rename a speaker in it, ask for a (new) transcription, follow one, and ask whether
// transcription is possible at all.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/answer.h"
#include "commands/records.h"
#include "util/json.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

inline constexpr const char* kSoundNotFinished =
    "The recording's sound is not finished yet: it can be transcribed once it is";
inline constexpr const char* kTranscriptionUnavailable =
    "Transcription not available: whisper binary or model not found";

// The transcript file's JSON value with its keys sorted, or null when there is none.
std::expected<RawJson, std::string> get_transcript(const std::shared_ptr<AppState>& state, const std::string& dir_name);
std::expected<void, std::string> rename_speaker(const std::string& dir_name, const std::string& old_name,
                                                const std::string& new_name, const std::shared_ptr<AppState>& state);
std::expected<void, std::string> transcribe_recording(const std::shared_ptr<AppState>& state,
                                                      const std::shared_ptr<AppHandle>& app,
                                                      const std::string& dir_name);
TranscriptionState get_recording_transcription_state(const std::shared_ptr<AppState>& state,
                                                     const std::string& dir_name);
TranscriptionStatus get_transcription_status(const std::shared_ptr<AppState>& state);

}  // namespace kivo::commands
