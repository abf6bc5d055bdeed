#pragma once
// File helpers shared by everything that rewrites a file in place. The atomic replacement of a
// file's content needs the system's flush to disk: platform::write_atomic (platform/filesystem.h).
// Reading a file needs an open that cannot wait on a pipe, which the standard library does not
// offer: platform::read_regular_file, with one of the kinds below.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "util/io_error.h"

namespace kivo::files {

// Every file the application reads whole is of one of these kinds, each with the most it reads
// of one: a file larger than any the application writes is refused before a byte is read, rather
// than holding memory and a thread for minutes. Each limit is many times the largest file of its
// kind that a day-long call makes.
struct WholeFile {
  std::string_view what;  // the kind as the refusal names it: "a transcript"
  std::uint64_t max_bytes = 0;
  // A recording's own files are read only when they are files of the folder's own: a link in
  // their place would show, and a rewrite would copy into the folder, a file from elsewhere.
  bool refuse_links = true;
};

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

// config.json and settings files the user imports: about 1.5 KiB.
inline constexpr WholeFile kSettingsKind{"a settings file", 1 * kMiB, false};
// metadata.json: under 1 KiB; a recording merged from a thousand parts about 200 KiB.
inline constexpr WholeFile kMetadataKind{"a recording's metadata", 4 * kMiB};
// transcript.json: about 150 bytes a segment as written, some 3.2 MB for a 24-hour call. The
// limit is also what the program still answers in a few seconds: a file of tiny segments costs
// more a byte than the real ones, and 64 MiB of them took over ten.
inline constexpr WholeFile kTranscriptKind{"a transcript", 16 * kMiB};
// The transcriber's full output carries every token: some 50 MiB for a 24-hour track.
inline constexpr WholeFile kTranscriberOutputKind{"the transcriber's output", 256 * kMiB};
// summary.txt: a few KiB of the language model's text.
inline constexpr WholeFile kSummaryKind{"a summary", 4 * kMiB};
// actions.json: a few hundred bytes an item.
inline constexpr WholeFile kActionsKind{"an action list", 4 * kMiB};
// live.jsonl: about 200 bytes a final line, some 9 MB for a 24-hour call with a final every 4 s
// on each track; live-steer.jsonl holds a suggestion every few seconds at most, less than that.
// Both are read line by line in the same way, so they share the limit the program still answers
// in a few seconds (64 MiB of tiny lines took eight and more).
inline constexpr WholeFile kLiveLinesKind{"a live transcript", 32 * kMiB};
inline constexpr WholeFile kLiveSuggestionsKind{"a live suggestions file", 32 * kMiB};
// The record beside a verified model file: one line.
inline constexpr WholeFile kModelStampKind{"a model check record", 64 * kKiB, false};

// "{file} is too large to read ({size} bytes; {what} is at most {limit})", the limit in MiB,
// KiB or bytes.
std::string too_large_text(const std::filesystem::path& file, std::uint64_t size, const WholeFile& kind);
// "{file} is a link; a recording's files are read only as files of their own".
std::string link_refused_text(const std::filesystem::path& file);

// Whether the path names something, following symbolic links (a dangling link names nothing);
// false too when that cannot be told, as when a folder on the way may not be read.
bool exists(const std::filesystem::path& path);

// The process-wide lock of one folder: every load-change-save of a file in the folder
// (metadata.json above all) holds it, so cycles from different threads do not interleave.
std::unique_lock<std::mutex> lock_folder(const std::filesystem::path& folder);

// Serialises every save of the settings file.
std::unique_lock<std::mutex> lock_settings();

// Removes a file or folder tree without following symbolic links: a link is removed as
// itself, never what it points to. A missing path is not an error.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace kivo::files
