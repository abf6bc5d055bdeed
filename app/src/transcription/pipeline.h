#pragma once
// One transcription job from start to end, on the queue's worker thread: wait for the
// recording's audio, resample, transcribe one or both tracks with whisper-cli, tell the remote
// voices apart when asked, mark the joins of a merged recording, write the transcript files,
// record the outcome in metadata.json, and hand over to the automatic summary.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "transcription/queue.h"

namespace kivo::transcription {

// Progress texts the pages show while a job runs.
inline constexpr const char* kProgressPreparing = "Preparing audio...";
inline constexpr const char* kProgressWaiting = "Waiting for audio encoding...";
inline constexpr const char* kProgressResampling = "Resampling audio...";
inline constexpr const char* kProgressBothChannels = "Transcribing both channels...";
inline constexpr const char* kProgressTranscribing = "Transcribing...";
inline constexpr const char* kProgressSpeakers = "Identifying speakers...";
inline constexpr const char* kProgressComplete = "Complete";
inline constexpr const char* kNoAudioMessage = "No audio file found for transcription";

// Looks for audio in a folder nobody is finalising this many times, this far apart.
inline constexpr int kAudioLooks = 15;
inline constexpr std::chrono::milliseconds kAudioLookPause = std::chrono::seconds(2);

// A file counts as audio only above this size (a header without sound is smaller).
inline constexpr std::uintmax_t kMinAudioBytes = 1000;

struct TranscriptionJobSpec {
  std::uint64_t job_id = 0;
  std::string dir_name;
  std::filesystem::path folder;
  std::filesystem::path model_file;
  std::string model_name;
  std::optional<std::string> language;  // none: whisper detects it
  std::string engine = "whisper";
};

// Runs the job and reports through the job record and "transcription-status"; never throws.
void process_transcription_job(const TranscriptionJobSpec& job, const TranscriptionWorker& worker);

// The first of audio.m4a, audio_system.m4a, _recording_system.wav, _recording_mic.wav,
// audio_mic.m4a in the folder that is larger than 1000 bytes.
std::optional<std::filesystem::path> find_transcription_audio(const std::filesystem::path& folder);
// The first path of the list that exists and is larger than 1000 bytes.
std::optional<std::filesystem::path> first_large_file(std::span<const std::filesystem::path> paths);
// metadata.json says "failed" (engine, model, no language); a file that cannot be read or written
// is left alone.
void mark_transcription_failed(const std::filesystem::path& folder, const std::string& model_name,
                               const std::string& engine);

}  // namespace kivo::transcription
