#include "commands/merge.h"

#include "app.h"
#include "commands/answer.h"
#include "commands/claim.h"
#include "commands/folders.h"
#include "commands/library.h"
#include "commands/services.h"
#include "commands/table.h"
#include "recorder.h"
#include "storage/finalising.h"
#include "storage/recording.h"
#include "util/files.h"
#include "util/log.h"
#include "video/mp4.h"

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo_lib::commands";

// A link to a merged recording that was deleted by hand binds nothing any more.
void drop_dangling_link(const fs::path& root, RecordingMetadata& m) {
  if (m.merged_into && !existing_recording_folder(root, *m.merged_into)) m.merged_into.reset();
}

std::expected<fs::path, std::string> merge_files(const fs::path& root, const std::vector<std::string>& dir_names,
                                                 const std::optional<std::string>& recording_now, AudioOps& ops) {
  std::vector<ChosenRecording> chosen;
  chosen.reserve(dir_names.size());
  for (const auto& name : dir_names) {
    // A merge's staging folder is no recording: a link written into it would outlive the merge.
    auto folder = existing_recording_folder(root, name);
    if (!folder) return std::unexpected(folder.error());
    auto metadata = load_recording_metadata(*folder / kMetadataFile);
    if (!metadata) return std::unexpected(name + ": " + metadata.error().to_string());
    drop_dangling_link(root, *metadata);
    // What the file holds, as the library shows it: the stored flag is written only once the
    // stop has finished the video, and stays when the video is gone.
    metadata->has_video = video::plays_as_video(*folder / kVideoFile);
    // A video still in its work file is yet to be finished (unless it was given up): merged now,
    // the part would be taken for one without video.
    const fs::path work[] = {video::video_work_path(*folder / kVideoFile)};
    if (files::is_regular(work[0]) && worth_trying(metadata->video_unfinished, work_files_signature(work))) {
      return std::unexpected(MergeError::make(MergeError::Kind::StillProcessing, name).to_string());
    }
    chosen.push_back(ChosenRecording{name, std::move(*metadata)});
  }
  auto plan = plan_merge(chosen, recording_now ? std::optional<std::string_view>(*recording_now) : std::nullopt);
  if (!plan) return std::unexpected(plan.error().to_string());
  auto merged = merge_into_new_recording(root, *plan, ops);
  if (!merged) return std::unexpected(merged.error().to_string());
  return *merged;
}

}  // namespace

std::atomic<bool>& merge_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

// The merge itself, with the one merge's claim held by the caller.
std::expected<std::string, std::string> merge_claimed(const std::shared_ptr<AppState>& state,
                                                      const std::shared_ptr<AppHandle>& app,
                                                      const std::vector<std::string>& dir_names,
                                                      const MergeServices& services) {
  const fs::path root = state->settings.copy().storage_dir;
  const std::optional<std::string> recording_now = services.recording_now ? services.recording_now()
                                                   : state->recorder ? state->recorder->current_recording_dir_name()
                                                                     : std::nullopt;
  std::unique_ptr<AudioOps> ops = services.audio_ops ? services.audio_ops() : std::make_unique<FfmpegAudioOps>();
  auto merged = merge_files(root, dir_names, recording_now, *ops);
  if (!merged) return std::unexpected(merged.error());

  const std::string name = path_text(merged->filename());
  // Without a queue no engine can run: the merged recording simply waits for a manual start.
  if (state->queue_port && !state->queue_port->enqueue_if_engine_ready(*merged, app)) {
    log::get(kTarget)->info("No transcription engine is ready; {} is not queued", name);
  }
  return name;
}

}  // namespace

std::expected<std::string, std::string> merge_recordings(const std::shared_ptr<AppState>& state,
                                                         const std::shared_ptr<AppHandle>& app,
                                                         const std::vector<std::string>& dir_names,
                                                         const MergeServices& services) {
  // The file work runs right here, so the claim ends exactly when the merge has ended.
  FlagClaim claim(merge_in_progress());
  if (!claim.held()) return std::unexpected(std::string(kMergeBusyText));
  return merge_claimed(state, app, dir_names, services);
}

std::expected<void, std::string> unmerge_recording(const std::shared_ptr<AppState>& state,
                                                   const std::string& dir_name) {
  const fs::path root = state->settings.copy().storage_dir;
  if (auto folder = existing_recording_folder(root, dir_name); !folder) return std::unexpected(folder.error());
  auto done = unmerge_recording_files(root, dir_name);
  if (!done) return std::unexpected(done.error().to_string());
  return {};
}

std::optional<MergeSuggestion> get_merge_suggestion(const std::shared_ptr<AppState>& state,
                                                    const std::string& dir_name) {
  const fs::path root = state->settings.copy().storage_dir;
  auto scanned = scan_recordings(root);
  if (!scanned) return std::nullopt;
  std::vector<NamedRecording> library;
  library.reserve(scanned->size());
  for (auto& e : *scanned) {
    if (!e.path.has_filename()) continue;
    // Only what the library shows is offered: the pages must be able to open and merge it.
    std::string name = e.path.filename().native();
    if (!offered_to_pages(name)) continue;
    drop_dangling_link(root, e.metadata);
    library.push_back(NamedRecording{std::move(name), std::move(e.metadata)});
  }
  // Video as the merge itself will find it: only a suggestion the merge can carry out is made.
  return find_merge_suggestion(library, dir_name, [&](const NamedRecording& r) {
    return video::plays_as_video(root / kRecordingsDir / r.dir / kVideoFile);
  });
}

std::expected<void, std::string> dismiss_merge_suggestion(const std::shared_ptr<AppState>& state,
                                                          const std::string& dir_name) {
  auto folder = existing_recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());
  // Under the folder's lock, so a transcription status written meanwhile is kept.
  auto saved = update_recording_metadata(*folder / kMetadataFile,
                                         [](RecordingMetadata& m) { m.merge_suggestion_dismissed = true; });
  if (!saved) return std::unexpected(saved.error().to_string());
  return {};
}

void register_merge_commands(Table& table) {
  // A merge changes every recording it joins; an undo the merged one (and its parts only through
  // it: they are hidden from the pages while it exists).
  Command merge = in_lanes(blocking_command(
                               "merge_recordings",
                               [](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a,
                                  const std::vector<std::string>& d) { return merge_claimed(s, a, d, {}); },
                               state(), app_handle(), text_list("dirNames")),
                           lanes_of_recordings("dirNames"));
  // Claimed when the call is received, before it waits for its recordings' turn, and held until it
  // has been answered: a second merge is refused at once, not run after the first.
  merge.admit = [](const Call&) { return admit_one_at_a_time(merge_in_progress(), kMergeBusyText); };
  table.add(std::move(merge));
  table.add(
      in_lanes(async_command("unmerge_recording", &unmerge_recording, state(), text("dirName")), lane_of_recording()));
  // It scans the whole library: on the pool.
  table.add(async_command(
      "get_merge_suggestion",
      [](const std::shared_ptr<AppState>& s, const std::string& d) {
        return RawJson{merge_suggestion_json(get_merge_suggestion(s, d))};
      },
      state(), text("dirName")));
  table.add(in_lanes(async_command("dismiss_merge_suggestion", &dismiss_merge_suggestion, state(), text("dirName")),
                     lane_of_recording()));
}

}  // namespace kivo::commands
