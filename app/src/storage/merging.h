#pragma once
// Turning folder names from the pages into recording folders; joining recordings into one merged
// recording and undoing that.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.h"
#include "audio/ffmpeg.h"
#include "storage/metadata.h"
#include "util/io_error.h"

namespace kivo {

struct MergeError {
  enum class Kind {
    TooFewRecordings,
    InvalidName,
    NotFound,
    AlreadyMerged,
    HasVideo,
    StillRecording,
    NoDuration,
    MergedExists,
    NotMerged,
    InconsistentMerge,
    PartMissing,
    StillProcessing,
    AudioFailed,
    FileError,
  };
  Kind kind = Kind::FileError;
  std::string detail;  // the carried text, inserted unchanged into the display text

  static MergeError make(Kind kind, std::string detail = {}) { return MergeError{kind, std::move(detail)}; }
  std::string to_string() const;
  bool operator==(const MergeError&) const = default;
};

// root/recordings/name for a name that stays inside the recordings folder. Refused: empty
// names, "." and "..", names holding '/', '\\', ':' or "..", control characters (NUL included),
// and links that lead out of the folder.
std::expected<std::filesystem::path, MergeError> resolve_recording_dir(const std::filesystem::path& storage_root,
                                                                       std::string_view name);
// The resolver's rule for the name alone, without a look at the file system: what a listing
// may offer the pages, so that each folder it shows can be named back.
bool valid_recording_name(std::string_view name);

// A recording length that merging and the merge suggestion accept: 0 to 1 000 000 000 s.
bool usable_duration(const std::optional<double>& seconds);
// The start plus the length in whole milliseconds (truncated); nullopt when the instant cannot
// be held.
std::optional<time::Instant> recording_end(time::Instant start, double seconds);
// Whole milliseconds from `from` to `to`, truncated towards zero.
std::int64_t whole_ms_between(time::Instant from, time::Instant to);

// One recording the user chose to merge: its folder name and its record as loaded.
struct ChosenRecording {
  std::string dir;
  RecordingMetadata metadata;
};

struct MergePlan {
  RecordingMetadata metadata;     // the record of the new recording
  std::vector<MergedPart> parts;  // in time order; the same list as metadata.merged_from
  std::string merged_name;        // the earliest part's folder name followed by "_merged"
};

// The audio work merging needs; each failure is the operation's own error.
class AudioOps {
 public:
  virtual ~AudioOps() = default;
  virtual std::expected<void, audio::AudioError> concat(const std::vector<std::filesystem::path>& inputs,
                                                        const std::filesystem::path& output) = 0;
  virtual std::expected<void, audio::AudioError> silence(double seconds, const std::filesystem::path& output) = 0;
  virtual std::expected<void, audio::AudioError> mix(const std::filesystem::path& system_track,
                                                     const std::filesystem::path& mic_track,
                                                     const std::filesystem::path& output) = 0;
  virtual std::expected<double, audio::AudioError> duration(const std::filesystem::path& file) = 0;
};

// The audio operations done by ffmpeg, each on the calling thread until ffmpeg ends.
class FfmpegAudioOps final : public AudioOps {
 public:
  explicit FfmpegAudioOps(audio::FfmpegEnv ffmpeg = {}) : ffmpeg_(std::move(ffmpeg)) {}
  std::expected<void, audio::AudioError> concat(const std::vector<std::filesystem::path>& inputs,
                                                const std::filesystem::path& output) override;
  std::expected<void, audio::AudioError> silence(double seconds, const std::filesystem::path& output) override;
  std::expected<void, audio::AudioError> mix(const std::filesystem::path& system_track,
                                             const std::filesystem::path& mic_track,
                                             const std::filesystem::path& output) override;
  std::expected<double, audio::AudioError> duration(const std::filesystem::path& file) override;

 private:
  audio::FfmpegEnv ffmpeg_;
};

// Orders the chosen recordings by start and works out offsets, gaps and the new record.
// `recording_now` is the folder of the recording being made, if any. Touches no file.
std::expected<MergePlan, MergeError> plan_merge(std::span<const ChosenRecording> chosen,
                                                std::optional<std::string_view> recording_now);

// Builds the merged folder in a staging folder, moves it into place and links the parts to it.
// Returns the merged folder.
std::expected<std::filesystem::path, MergeError> merge_into_new_recording(const std::filesystem::path& storage_root,
                                                                          const MergePlan& plan, AudioOps& ops);

// Joins one track (`track` is its file name) of every part into `output`: a part without the
// file gets silence of its recorded length, a part whose file is more than half a second short
// is padded. A part that has neither split track but the mixed one lends its mixed audio to the
// split track named by `mixed_stands_in_for`, so its sound is kept. False when no part has the
// track at all; then nothing is written.
std::expected<bool, MergeError> build_merged_audio(const std::filesystem::path& recordings_dir,
                                                   std::span<const MergedPart> parts, std::string_view track,
                                                   const std::filesystem::path& staging_dir,
                                                   const std::filesystem::path& output, AudioOps& ops,
                                                   std::string_view mixed_stands_in_for = {});

// Unlinks the parts of a merged recording and deletes its folder. Parts already unlinked by an
// earlier attempt that failed part-way are accepted, so a retry always completes. The folder
// leaves the listing before its deletion starts; a deletion that fails part-way is logged and
// what it left is hidden.
std::expected<void, MergeError> unmerge_recording_files(const std::filesystem::path& storage_root,
                                                        std::string_view name);
// The same with the removal of folder trees given (files::remove_tree in the one above).
using RemoveTree = std::function<std::expected<void, IoError>(const std::filesystem::path&)>;
std::expected<void, MergeError> unmerge_recording_files(const std::filesystem::path& storage_root,
                                                        std::string_view name, const RemoveTree& remove_tree);

}  // namespace kivo
