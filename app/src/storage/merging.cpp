/*
 * Joins recordings into a new recording folder and takes such a join apart again, in an order that
 * lets a failed attempt be rolled back or retried. plan_merge works on loaded records alone and
 * yields a MergePlan; merge_into_new_recording fills a staging folder from it through AudioOps,
 * renames that folder into place and only then links the parts. unmerge_recording_files goes the
 * other way, clearing the links first and removing the folder last. Both directions rest on a
 * two-way link: merged_from in the merged record, merged_into in each part's own metadata.json.
 */
#include "storage/merging.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <set>

#include "audio/ffmpeg.h"
#include "storage/recording.h"
#include "storage/recording_index.h"
#include "util/files.h"
#include "util/io_error.h"
#include "util/log.h"

namespace kivo {

namespace fs = std::filesystem;

// For the recording checks, detail is a folder name; for AudioFailed and FileError it is the text
// of the underlying error. TooFewRecordings ignores it.
std::string MergeError::to_string() const {
  switch (kind) {
    case Kind::TooFewRecordings:
      return "Select at least two recordings to merge";
    case Kind::InvalidName:
      return "Invalid recording name: " + detail;
    case Kind::NotFound:
      return "Recording not found: " + detail;
    case Kind::AlreadyMerged:
      return detail + " is already part of a merged recording";
    case Kind::HasVideo:
      return detail + " has screen video; merging video isn't supported yet";
    case Kind::StillRecording:
      return detail + " is still recording";
    case Kind::NoDuration:
      return detail + " has no duration (it may not have finished saving)";
    case Kind::MergedExists:
      return "A merged recording already exists: " + detail;
    case Kind::NotMerged:
      return detail + " is not a merged recording";
    case Kind::InconsistentMerge:
      return "Merged recording " + detail + " has inconsistent merge data, so the merge can't be undone safely";
    case Kind::PartMissing:
      return "Original recording " + detail + " is missing, so the merge can't be undone safely";
    case Kind::StillProcessing:
      return detail + " is still being processed \u2014 try again in a moment";
    case Kind::AudioFailed:
      return "Audio processing failed: " + detail;
    case Kind::FileError:
      return "File error: " + detail;
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new Kind has no text.
  return detail;
}

namespace {
bool has_control_character(std::string_view name) {
  // The bytes must be unsigned: where char is signed, a UTF-8 byte such as 0xC3 would read as -61,
  // fall below 0x20 and get every accented name refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}
}  // namespace

bool valid_recording_name(std::string_view name) {
  // The search for ".." also refuses it in the middle of a name, as in "a..b". A lone "." needs
  // its own test because that search does not find it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         !has_control_character(name) && name.find("..") == std::string_view::npos;
}

std::expected<fs::path, MergeError> resolve_recording_dir(const fs::path& storage_root, std::string_view name) {
  using K = MergeError::Kind;
  const std::string carried(name);
  if (!valid_recording_name(name)) return std::unexpected(MergeError::make(K::InvalidName, carried));

  const fs::path recordings = storage_root / kRecordingsDir;
  const fs::path path = recordings / fs::path(carried);
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined also gives false, so it is
  // reported as NotFound rather than FileError.
  if (!fs::exists(path, ec)) return std::unexpected(MergeError::make(K::NotFound, carried));
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(MergeError::make(K::FileError, IoError::from_error_code(ec).to_string()));
  fs::path real_recordings = fs::canonical(recordings, ec);
  if (ec) return std::unexpected(MergeError::make(K::FileError, IoError::from_error_code(ec).to_string()));
  // Both sides are canonical, so a storage root that is itself reached through a link still
  // matches. A name that links outside the recordings folder, or to something deeper inside it,
  // has a different parent and is refused.
  if (!real.has_parent_path() || real.parent_path() != real_recordings) {
    return std::unexpected(MergeError::make(K::InvalidName, carried));
  }
  // Callers get the path as joined from storage_root, not the canonical one, so it has the same
  // form as other paths built from that root.
  return path;
}

}  // namespace kivo

namespace kivo {

namespace {

using K = MergeError::Kind;
// This bound keeps recording_end's arithmetic in range: 1e9 s is 1e12 ms and 1e18 ns, below the
// 64-bit limit of about 9.2e18.
constexpr double kMaxDurationSeconds = 1'000'000'000.0;
// A part's file may be this much shorter than its recorded length before it is padded.
constexpr double kPadTolerance = 0.5;
constexpr const char* kMergedSuffix = "_merged";
// A merged folder being deleted by an un-merge; it ends in the staging suffix the listing skips.
const std::string kRemovingSuffix = std::string(".removing") + kStagingSuffix;
constexpr const char* kMergingTarget = "kivo_lib::storage::merging";

MergeError file_error(const IoError& e) { return MergeError::make(K::FileError, e.to_string()); }
MergeError file_error(const std::error_code& ec) { return file_error(IoError::from_error_code(ec)); }

// Loads a part's record and removes its link to `merged_name`; a record that holds no such
// link needs no write, and neither does a part whose metadata.json is gone or is not a file:
// no reader can find a link there.
std::expected<void, IoError> unlink_part(const fs::path& folder, const std::string& merged_name) {
  // Held from load to save, so that a change made through update_recording_metadata, which takes
  // the same lock, is not overwritten by an older copy. save_recording_metadata takes no folder
  // lock itself.
  auto lock = files::lock_folder(folder);
  const fs::path file = folder / kMetadataFile;
  std::error_code ec;
  // A status that fails for another reason matches neither type below, so the load is still tried
  // and its error reported.
  const auto type = fs::status(file, ec).type();
  if (type == fs::file_type::not_found || type == fs::file_type::directory) return {};
  auto meta = load_recording_metadata(file);
  if (!meta) return std::unexpected(meta.error());
  // A link to some other merged recording is left alone: undoing one merge must not detach a part
  // from another.
  if (!meta->merged_into || *meta->merged_into != merged_name) return {};
  meta->merged_into.reset();
  return save_recording_metadata(*meta, file);
}

}  // namespace

bool usable_duration(const std::optional<double>& d) {
  return d && std::isfinite(*d) && *d >= 0 && *d <= kMaxDurationSeconds;
}

// The caller has to pass a length that usable_duration accepts, since casting an out-of-range
// double to an integer is undefined. For 1.9996 s the result is start plus 1999 ms. The checked
// builtins catch a start so late that the sum no longer fits.
std::optional<time::Instant> recording_end(time::Instant start, double seconds) {
  auto ms = static_cast<std::int64_t>(seconds * 1000.0);  // truncates towards zero
  std::int64_t ns = 0, sum = 0;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) return std::nullopt;
  if (__builtin_add_overflow(start.time_since_epoch().count(), ns, &sum)) return std::nullopt;
  return time::Instant(std::chrono::nanoseconds(sum));
}

std::int64_t whole_ms_between(time::Instant from, time::Instant to) {
  // Two 64-bit instants can differ by more than 64 bits hold, hence the wider type. After the
  // division the value fits again. A difference of -1,500,000 ns gives -1.
  __int128 diff = static_cast<__int128>(to.time_since_epoch().count()) - from.time_since_epoch().count();
  return static_cast<std::int64_t>(diff / 1'000'000);
}

std::expected<void, audio::AudioError> FfmpegAudioOps::concat(const std::vector<fs::path>& inputs,
                                                              const fs::path& output) {
  return audio::concat_audio(inputs, output, ffmpeg_);
}
std::expected<void, audio::AudioError> FfmpegAudioOps::silence(double seconds, const fs::path& output) {
  return audio::make_silence(seconds, output, ffmpeg_);
}
// The system track comes first and the microphone second. Both are plain paths, so swapped
// arguments would compile without complaint.
std::expected<void, audio::AudioError> FfmpegAudioOps::mix(const fs::path& system_track, const fs::path& mic_track,
                                                           const fs::path& output) {
  return audio::mix_to_m4a(system_track, mic_track, output, ffmpeg_);
}
std::expected<double, audio::AudioError> FfmpegAudioOps::duration(const fs::path& file) {
  return audio::audio_duration(file, ffmpeg_);
}

std::expected<MergePlan, MergeError> plan_merge(std::span<const ChosenRecording> chosen,
                                                std::optional<std::string_view> recording_now) {
  if (chosen.size() < 2) return std::unexpected(MergeError::make(K::TooFewRecordings));
  // A folder chosen twice would be heard twice, and the list would be one that
  // unmerge_recording_files refuses as inconsistent.
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (chosen[j].dir == chosen[i].dir) return std::unexpected(MergeError::make(K::InvalidName, chosen[i].dir));
    }
  }
  // These checks must precede the planning loop, which reads duration_seconds without testing it.
  // StillRecording is tested before NoDuration, so a recording in progress whose length is unset
  // is reported as the former.
  for (const auto& c : chosen) {
    if (recording_now && c.dir == *recording_now) return std::unexpected(MergeError::make(K::StillRecording, c.dir));
    if (c.metadata.merged_into) return std::unexpected(MergeError::make(K::AlreadyMerged, c.dir));
    if (c.metadata.has_video) return std::unexpected(MergeError::make(K::HasVideo, c.dir));
    if (!usable_duration(c.metadata.duration_seconds)) return std::unexpected(MergeError::make(K::NoDuration, c.dir));
  }

  // Indices are sorted because the span is read-only. The stable sort keeps recordings with equal
  // start times in the order they were chosen.
  std::vector<std::size_t> order(chosen.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return chosen[a].metadata.created < chosen[b].metadata.created;
  });

  MergePlan plan;
  std::vector<RecordingMetadata> sorted;
  double total = 0;
  std::optional<time::Instant> previous_end;
  // For example, A starts at 10:00:00 and lasts 60 s, B starts at 10:02:00 and lasts 30 s. A gets
  // offset 0 and gap 0; B gets offset 60 and gap 60, and the total is 90. The gap is noted but
  // adds no playing time. If B started at 10:00:50, the difference of -10 s would be clamped to 0.
  for (std::size_t idx : order) {
    const auto& c = chosen[idx];
    const time::Instant start = c.metadata.created;
    const double length = *c.metadata.duration_seconds;
    double gap = 0;
    if (previous_end) gap = std::max<double>(0.0, static_cast<double>(whole_ms_between(*previous_end, start)) / 1000.0);
    // total still excludes this part here, which makes it the part's offset; adding the length
    // earlier would shift each part by its own duration.
    plan.parts.push_back(MergedPart{c.dir, start, length, total, gap});
    previous_end = recording_end(start, length);
    if (!previous_end) return std::unexpected(MergeError::make(K::NoDuration, c.dir));
    total += length;
    sorted.push_back(c.metadata);
  }

  // new_recording_metadata stamps the current time, so created is replaced by the earliest start.
  // As sorted is in time order, the detected app and the calendar match come from the earliest
  // part that has one.
  plan.metadata = new_recording_metadata();
  plan.metadata.created = plan.parts.front().created;
  plan.metadata.duration_seconds = total;
  plan.metadata.detected_app = first_detected_app(sorted);
  plan.metadata.calendar_match = first_calendar_match(sorted);
  plan.metadata.merged_from = plan.parts;
  // The parts play back to back, so each part's gaps lie at its offset; a gap open to the end of
  // its part ends where the part does. A part that has gaps whose places were not kept still
  // makes the merged recording one with gaps.
  std::vector<RecordingGap> gaps;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    plan.metadata.has_gaps = plan.metadata.has_gaps || sorted[i].has_gaps;
    if (!sorted[i].gaps) continue;
    const MergedPart& part = plan.parts[i];
    for (RecordingGap g : *sorted[i].gaps) {
      // Worked out in the part's own time. With offset 60 and length 30, an open gap from 10 gives
      // end 30 and becomes 70 to 90. A gap from 35 to 40 lies past the part's end and collapses to
      // 90 to 90.
      const double end = std::min(g.end_seconds.value_or(part.duration_seconds), part.duration_seconds);
      g.start_seconds = part.offset_seconds + std::min(g.start_seconds, part.duration_seconds);
      g.end_seconds = std::max(g.start_seconds, part.offset_seconds + end);
      gaps.push_back(std::move(g));
    }
  }
  // Left unset when there is nothing to list, even though has_gaps may be true, so that the
  // written record holds no empty list.
  if (!gaps.empty()) plan.metadata.gaps = std::move(gaps);
  plan.merged_name = plan.parts.front().dir + kMergedSuffix;
  return plan;
}

std::expected<bool, MergeError> build_merged_audio(const fs::path& recordings_dir, std::span<const MergedPart> parts,
                                                   std::string_view track, const fs::path& staging_dir,
                                                   const fs::path& output, AudioOps& ops,
                                                   std::string_view mixed_stands_in_for) {
  const std::string name(track);
  // Only the track's own file counts here. A mixed file that could stand in does not bring a split
  // track into being.
  bool any = std::any_of(parts.begin(), parts.end(),
                         [&](const MergedPart& p) { return files::exists(recordings_dir / p.dir / name); });
  if (!any) return false;

  std::vector<fs::path> inputs;
  std::vector<fs::path> made;  // silence and padding, removed once the track is joined
  // Run as a lambda so that an early return on failure still reaches the removal of the temporary
  // files below.
  auto built = [&]() -> std::expected<void, MergeError> {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& part = parts[i];
      const fs::path folder = recordings_dir / part.dir;
      fs::path candidate = folder / name;
      // Mixed audio is borrowed only if both split files are absent. A part that has the other
      // split track gets silence here, because its sound is already carried there.
      if (!files::exists(candidate) && !mixed_stands_in_for.empty() && track == mixed_stands_in_for &&
          !files::exists(folder / kMicAudioFile) && !files::exists(folder / kSystemAudioFile) &&
          files::exists(folder / kMixedAudioFile)) {
        // Silence here would lose everything this part recorded.
        candidate = folder / kMixedAudioFile;
      }
      if (!files::exists(candidate)) {
        // Silence of the full recorded length keeps later parts at their planned offsets. The
        // index and the track name keep files apart between parts and between the passes that
        // share this staging folder.
        fs::path silence = staging_dir / ("_silence_" + std::to_string(i) + "_" + name);
        if (auto r = ops.silence(part.duration_seconds, silence); !r) {
          return std::unexpected(MergeError::make(K::AudioFailed, r.error().to_string()));
        }
        made.push_back(silence);
        inputs.push_back(silence);
        continue;
      }
      // Added before measuring, so any padding follows its own part and a failed measurement still
      // leaves the audio in the join.
      inputs.push_back(candidate);
      auto measured = ops.duration(candidate);
      if (!measured) {
        log::get(kMergingTarget)
            ->warn("Could not measure {} ({}); not padding", candidate.string(), measured.error().to_string());
        continue;
      }
      // A part recorded as 60 s whose file measures 58 s gets 2 s of padding; at 59.7 s the
      // shortfall of 0.3 s is let pass. A file longer than recorded gives a negative difference
      // and is not cut.
      if (part.duration_seconds - *measured > kPadTolerance) {
        fs::path pad = staging_dir / ("_pad_" + std::to_string(i) + "_" + name);
        if (auto r = ops.silence(part.duration_seconds - *measured, pad); !r) {
          return std::unexpected(MergeError::make(K::AudioFailed, r.error().to_string()));
        }
        made.push_back(pad);
        inputs.push_back(pad);
      }
    }
    if (auto r = ops.concat(inputs, output); !r)
      return std::unexpected(MergeError::make(K::AudioFailed, r.error().to_string()));
    return {};
  }();
  // Needed after success too: the staging folder becomes the merged recording, and files left here
  // would move with it.
  for (const auto& f : made) {
    std::error_code ec;
    fs::remove(f, ec);
  }
  if (!built) return std::unexpected(built.error());
  return true;
}

std::expected<fs::path, MergeError> merge_into_new_recording(const fs::path& storage_root, const MergePlan& plan,
                                                             AudioOps& ops) {
  // The plan's names are resolved again here: whoever made the plan, nothing outside the
  // recordings folder is ever built, linked or removed.
  if (!valid_recording_name(plan.merged_name))
    return std::unexpected(MergeError::make(K::InvalidName, plan.merged_name));
  const fs::path recordings = storage_root / kRecordingsDir;
  const fs::path merged = recordings / plan.merged_name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone also counts as taken.
  if (fs::exists(fs::symlink_status(merged, ec))) {
    return std::unexpected(MergeError::make(K::MergedExists, plan.merged_name));
  }
  std::vector<fs::path> folders;
  for (const auto& part : plan.parts) {
    auto folder = resolve_recording_dir(storage_root, part.dir);
    if (!folder) return std::unexpected(folder.error());
    // Checked for each part before anything is created. A part with a WAV file left, or with none
    // of the three audio files, is refused, because build_merged_audio would fill a missing track
    // with silence.
    if (files::exists(*folder / kSystemWavFile) || files::exists(*folder / kMicWavFile) ||
        (!files::exists(*folder / kMixedAudioFile) && !files::exists(*folder / kMicAudioFile) &&
         !files::exists(*folder / kSystemAudioFile))) {
      return std::unexpected(MergeError::make(K::StillProcessing, part.dir));
    }
    folders.push_back(std::move(*folder));
  }

  // Staging sits beside the final folder, so the later rename stays within one directory.
  // Leftovers of an interrupted merge go first; an old mixed file, for one, would make copy_file
  // fail.
  const fs::path staging = recordings / (plan.merged_name + kStagingSuffix);
  if (auto r = files::remove_tree(staging); !r) return std::unexpected(file_error(r.error()));
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(file_error(ec));

  auto filled = [&]() -> std::expected<void, MergeError> {
    auto part_has = [&](const char* file) {
      return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return files::exists(f / file); });
    };
    // A part with only the mixed file goes into one split track, so it is heard once.
    std::string_view stand_in = part_has(kSystemAudioFile) ? kSystemAudioFile
                                : part_has(kMicAudioFile)  ? kMicAudioFile
                                                           : "";
    std::vector<std::string> produced;
    // Suppose part 1 has both split tracks and part 2 only a mixed file. The system track becomes
    // part 1's system audio plus part 2's mixed audio, and the microphone track is part 1's
    // followed by silence.
    for (const char* track : {kMicAudioFile, kSystemAudioFile}) {
      auto r = build_merged_audio(recordings, plan.parts, track, staging, staging / track, ops, stand_in);
      if (!r) return std::unexpected(r.error());
      if (*r) produced.push_back(track);
    }
    const fs::path mixed = staging / kMixedAudioFile;
    // Each branch ends with a mixed file: two tracks are mixed, a single one is copied, and with
    // none the parts' mixed files are joined directly.
    if (produced.size() == 2) {
      if (auto r = ops.mix(staging / kSystemAudioFile, staging / kMicAudioFile, mixed); !r) {
        return std::unexpected(MergeError::make(K::AudioFailed, r.error().to_string()));
      }
    } else if (produced.size() == 1) {
      std::error_code copy_ec;
      fs::copy_file(staging / produced.front(), mixed, copy_ec);
      if (copy_ec) return std::unexpected(file_error(copy_ec));
    } else {
      auto r = build_merged_audio(recordings, plan.parts, kMixedAudioFile, staging, mixed, ops);
      if (!r) return std::unexpected(r.error());
      if (!*r) return std::unexpected(MergeError::make(K::AudioFailed, "no audio found in the selected recordings"));
    }
    // Written last, so a staging folder gains a record only once its audio is complete.
    if (auto r = save_recording_metadata(plan.metadata, staging / kMetadataFile); !r) {
      return std::unexpected(file_error(r.error()));
    }
    return {};
  }();
  if (!filled) {
    (void)files::remove_tree(staging);
    return std::unexpected(filled.error());
  }

  fs::rename(staging, merged, ec);
  recording_index().forget(merged);
  if (ec) {
    (void)files::remove_tree(staging);
    return std::unexpected(file_error(ec));
  }

  std::vector<fs::path> touched;
  for (const auto& folder : folders) {
    // Links are written only now, so that none names a folder that is not in place. The record is
    // read afresh under its lock, which keeps changes made since the plan was drawn up.
    auto linked = update_recording_metadata(folder / kMetadataFile,
                                            [&](RecordingMetadata& m) { m.merged_into = plan.merged_name; });
    if (linked) {
      touched.push_back(folder);
      continue;
    }
    // The part whose update failed is rolled back as well, since its file may have been replaced
    // before the error showed. unlink_part does nothing if the link is not there.
    touched.push_back(folder);
    bool rolled_back = true;
    // unlink_part stands left of the && so that it runs for each part, even after one has failed.
    for (const auto& t : touched) rolled_back = unlink_part(t, plan.merged_name).has_value() && rolled_back;
    // Deleting the merged folder while a part may still point at it would strand that part.
    if (rolled_back) {
      (void)files::remove_tree(merged);
      recording_index().forget(merged);
    }
    return std::unexpected(file_error(linked.error()));
  }
  return merged;
}

std::expected<void, MergeError> unmerge_recording_files(const fs::path& storage_root, std::string_view name) {
  return unmerge_recording_files(storage_root, name, files::remove_tree);
}

std::expected<void, MergeError> unmerge_recording_files(const fs::path& storage_root, std::string_view name,
                                                        const RemoveTree& remove_tree) {
  auto dir = resolve_recording_dir(storage_root, name);
  if (!dir) return std::unexpected(dir.error());
  const std::string merged_name(name);
  auto meta = load_recording_metadata(*dir / kMetadataFile);
  if (!meta) return std::unexpected(file_error(meta.error()));
  if (!meta->merged_from) return std::unexpected(MergeError::make(K::NotMerged, merged_name));
  const auto& parts = *meta->merged_from;
  std::set<std::string> seen;
  // Asks what plan_merge guarantees: at least two parts and no repeats, insert reporting false for
  // a name already seen. A part naming the merged folder itself is refused too.
  bool consistent = parts.size() >= 2;
  for (const auto& p : parts) consistent = consistent && p.dir != merged_name && seen.insert(p.dir).second;
  if (!consistent) return std::unexpected(MergeError::make(K::InconsistentMerge, merged_name));

  // This pass only reads. All parts are resolved and checked before the first link is cleared, so
  // a missing or unreadable one stops the un-merge with nothing changed.
  std::vector<fs::path> folders;
  for (const auto& p : parts) {
    auto folder = resolve_recording_dir(storage_root, p.dir);
    if (!folder) return std::unexpected(MergeError::make(K::PartMissing, p.dir));
    auto part_meta = load_recording_metadata(*folder / kMetadataFile);
    if (!part_meta) return std::unexpected(file_error(part_meta.error()));
    // No link at all is what an earlier, interrupted un-merge leaves behind.
    if (part_meta->merged_into && *part_meta->merged_into != merged_name) {
      return std::unexpected(MergeError::make(K::InconsistentMerge, merged_name));
    }
    folders.push_back(*folder);
  }
  // The merged record still exists while links are cleared. If the second of three parts fails, a
  // retry finds the full part list and accepts the first part without its link.
  for (const auto& folder : folders) {
    if (auto r = unlink_part(folder, merged_name); !r) return std::unexpected(file_error(r.error()));
  }
  // Out of the listing before anything inside is deleted: a deletion that stops part-way then
  // leaves a folder the listing skips, not a recording that has lost its record.
  const fs::path leaving = storage_root / kRecordingsDir / (merged_name + kRemovingSuffix);
  // Renaming a folder onto one that is not empty fails, so remains of an earlier removal must go
  // first.
  if (auto r = remove_tree(leaving); !r) return std::unexpected(file_error(r.error()));  // an earlier one's
  std::error_code ec;
  fs::rename(*dir, leaving, ec);
  recording_index().forget(*dir);
  if (ec) return std::unexpected(file_error(ec));
  // The merge is undone either way; what is left is reclaimed by the next un-merge of this name.
  if (auto r = remove_tree(leaving); !r) {
    log::get(kMergingTarget)->warn("Could not delete {} after un-merging: {}", leaving.string(), r.error().to_string());
  }
  return {};
}

}  // namespace kivo
