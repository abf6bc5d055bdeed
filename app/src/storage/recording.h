#pragma once
// The storage root's layout and the listing of its recordings.
#include <expected>
#include <filesystem>
#include <vector>

#include "storage/metadata.h"
#include "util/io_error.h"

namespace kivo {

inline constexpr const char* kRecordingsDir = "recordings";
// A merge builds its folder under this suffix and renames it when complete.
inline constexpr const char* kStagingSuffix = ".tmp";

// Files of a recording folder. metadata.json, transcript.* and the live files are named beside
// their formats (storage/metadata.h, storage/transcript.h, live/).
inline constexpr const char* kSystemWavFile = "_recording_system.wav";
inline constexpr const char* kMicWavFile = "_recording_mic.wav";
inline constexpr const char* kSystemAudioFile = "audio_system.m4a";
inline constexpr const char* kMicAudioFile = "audio_mic.m4a";
inline constexpr const char* kMixedAudioFile = "audio.m4a";
inline constexpr const char* kVideoFile = "video.mp4";
inline constexpr const char* kSummaryFile = "summary.txt";
inline constexpr const char* kActionsFile = "actions.json";
inline constexpr const char* kWhisperSystemFile = "_whisper_system.wav";
inline constexpr const char* kWhisperMicFile = "_whisper_mic.wav";
inline constexpr const char* kWhisperInputFile = "_whisper_input.wav";

struct RecordingEntry {
  RecordingMetadata metadata;
  std::filesystem::path path;  // the recordings folder joined with the folder's name
};

// Every recording folder under root/recordings, newest `created` first (ties keep the file
// system's order). Links, files and merge staging folders are skipped; a folder whose
// metadata.json is missing or unreadable is listed with a fresh record (not written).
// No recordings folder gives an empty list.
std::expected<std::vector<RecordingEntry>, IoError> scan_recordings(const std::filesystem::path& storage_root);

}  // namespace kivo
