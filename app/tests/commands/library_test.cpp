// The library commands over a fixture library of real folders: merged parts with the merged
// folder present or deleted, no application, a calendar title, a video that plays against the
// flag, WAV-only tracks.
#include "commands/library.h"

#include <gtest/gtest.h>

#include <functional>

#include "app.h"
#include "audio/buffer.h"
#include "commands/call.h"
#include "commands/library_fixture.h"
#include "commands/settings.h"
#include "storage/finalising.h"
#include "support/fake_app_handle.h"
#include "util/log.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::add_folder;
using kivo::testing::FolderSpec;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// A work file as the capture leaves it: its header, and `frames` frames of 48 kHz stereo when
// the writer got as far as a batch.
void write_work_wav(const fs::path& path, std::size_t frames) {
  // Each ASSERT here ends only this helper and not the test that called it, so a failed write is
  // reported while the test runs on with whatever file is there. GoogleTest allows ASSERT only in
  // functions that return void.
  auto wav = audio::WavWriter::create(path, 48000, 2);
  ASSERT_TRUE(wav) << wav.error().to_string();
  // Samples are interleaved, so stereo needs two values per frame: 4800 frames are 9600 floats, a
  // tenth of a second at 48 kHz. With `frames` 0 the vector is empty and finalising leaves the
  // header alone.
  ASSERT_TRUE(wav->append(std::vector<float>(frames * 2, 0.25f)));
  ASSERT_TRUE(wav->finalize());
}

// Builds eight recording folders on disk, of which a plain listing shows six. GoogleTest
// constructs a new fixture for each test, so a test may delete, add or rewrite folders without
// affecting the next. Many tests rely on the positions and counts these folders give, so a folder
// added here shifts the expected totals and indexes below.
class LibraryCommands : public ::testing::Test {
 protected:
  // The creation time comes from `minutes_after_t0`, not from the date in the name: 70 minutes
  // give 10:10 on 1 January for a folder named after 6 January. Both orders agree for these
  // folders, and a new one should keep them in step.
  LibraryCommands() {
    // Oldest first; the library answers newest first.
    add_folder(root.path(), {.name = "2026-01-01_09-00-00_Teams",
                             .minutes_after_t0 = 0,
                             .app = "Teams",
                             .merged_into = "2026-01-01_09-00-00_Teams_merged",
                             .files = {"audio.m4a"}});
    add_folder(root.path(), {.name = "2026-01-01_09-10-00_Teams",
                             .minutes_after_t0 = 10,
                             .app = "Teams",
                             .merged_into = "2026-01-01_09-00-00_Teams_merged",
                             .files = {"audio.m4a"}});
    // The merge names both parts and each part names the merge, which is what hides the parts
    // while this folder exists. It has no event title, so its title is expected to be the
    // application.
    add_folder(root.path(), {.name = "2026-01-01_09-00-00_Teams_merged",
                             .minutes_after_t0 = 20,
                             .app = "Teams",
                             .merged_from = {"2026-01-01_09-00-00_Teams", "2026-01-01_09-10-00_Teams"},
                             .files = {"audio.m4a", "transcript.json"}});
    // The folder named in `merged_into` is not created anywhere in the fixture. That makes this
    // recording a listed one, the fifth of the six, and not a hidden part.
    add_folder(root.path(), {.name = "2026-01-02_10-00-00_Zoom",
                             .minutes_after_t0 = 30,
                             .app = "Zoom",
                             .merged_into = "2026-01-02_10-00-00_Zoom_merged"});  // merged folder deleted
    add_folder(root.path(), {.name = "2026-01-03_11-00-00", .minutes_after_t0 = 40});
    // The title is split after the two bytes of the first letter because a hex escape takes in
    // every hex digit that follows, and the "b" and "e" of the next letters would be read as part
    // of it.
    add_folder(root.path(), {.name = "2026-01-04_12-00-00_Meet",
                             .minutes_after_t0 = 50,
                             .app = "Meet",
                             .event_title = "\xC3\x9C"
                                            "berblick Planung"});  // "Überblick Planung"
    // The flag and the file disagree on purpose here: there is a video but `has_video` is not set.
    // The Slack folder below is the reverse, with the flag set and no video file.
    add_folder(root.path(), {.name = "2026-01-05_13-00-00_Teams",
                             .minutes_after_t0 = 60,
                             .app = "Teams",
                             .transcription = TranscriptionPhase::InProgress,
                             .files = {"_recording_system.wav", "_recording_mic.wav", "video.mp4"}});
    add_folder(root.path(), {.name = "2026-01-06_14-00-00_Slack",
                             .minutes_after_t0 = 70,
                             .app = "Slack",
                             .has_video = true,
                             .files = {"audio_system.m4a", "audio_mic.m4a"}});
    // `video.mp4` is already among the files the folder was given, so the copy must be allowed to
    // replace it; without the option `copy_file` throws. A real video is needed because only one
    // that plays counts.
    fs::copy_file(kivo::testing::fixtures_dir() / "video" / "plain.mp4",
                  root / "recordings" / "2026-01-05_13-00-00_Teams" / "video.mp4",
                  fs::copy_options::overwrite_existing);
  }

  // Keeps the order of the page, so comparing the result checks sorting as well as selection.
  std::vector<std::string> names(const RecordingPage& page) {
    std::vector<std::string> out;
    for (const auto& i : page.items) out.push_back(i.dir_name);
    return out;
  }

  // Declared before `state` because members are initialised in this order and the state is made on
  // this path. They are destroyed in reverse, so this fixture lets go of its state before the
  // folder goes.
  TempDir root;
  // Initialised before the constructor body runs, so the state exists before the first recording
  // folder is written.
  std::shared_ptr<AppState> state = kivo::testing::state_on(root.path());
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
};

TEST_F(LibraryCommands, PagesAndSearchesCountTheRecordingsLeftAfterHidingAndFiltering) {
  // One request and its expected answer. `total` is the number of recordings that match before the
  // offset and limit cut out a page, so it can be larger than `names`.
  struct Case {
    std::optional<std::string> query;
    std::optional<std::uint64_t> offset, limit;
    std::uint64_t total;
    std::vector<std::string> names;
  };
  // Eight folders less the two hidden parts leave 6. Offset 2 with limit 2 takes the third and
  // fourth of them. An offset at or past the end, or a limit of 0, is an empty page that still
  // tells the total. "01-0" occurs in all six folder names, so offset 1 with limit 1 gives the
  // second newest.
  const std::vector<Case> cases = {
      // No arguments: newest first, the merged parts hidden, the part of a deleted merge listed.
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       6,
       {"2026-01-06_14-00-00_Slack", "2026-01-05_13-00-00_Teams", "2026-01-04_12-00-00_Meet", "2026-01-03_11-00-00",
        "2026-01-02_10-00-00_Zoom", "2026-01-01_09-00-00_Teams_merged"}},
      {std::nullopt, 2, 2, 6, {"2026-01-04_12-00-00_Meet", "2026-01-03_11-00-00"}},
      {std::nullopt, 6, std::nullopt, 6, {}},
      {std::nullopt, 100, 5, 6, {}},
      {std::nullopt, 0, 0, 6, {}},
      // Letter case ignored, in the application and in the folder name.
      {"TEAMS", std::nullopt, std::nullopt, 2, {"2026-01-05_13-00-00_Teams", "2026-01-01_09-00-00_Teams_merged"}},
      // Part of the word standing in for a missing application.
      {"cord", std::nullopt, std::nullopt, 1, {"2026-01-03_11-00-00"}},
      // The event title, with Unicode lower case: "ÜBER" finds "Überblick".
      {"\xC3\x9C"
       "BER",
       std::nullopt,
       std::nullopt,
       1,
       {"2026-01-04_12-00-00_Meet"}},
      {"01-0", 1, 1, 6, {"2026-01-05_13-00-00_Teams"}},
      // Not trimmed.
      {" zoom", std::nullopt, std::nullopt, 0, {}},
      {"nothing like it", std::nullopt, std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.value_or("<none>"));
    auto page = list_recordings(state, c.query, c.offset, c.limit);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->total, c.total);
    // An absent offset is answered as 0, and one past the end comes back as it was asked: 100
    // stays 100 and is not cut down to 6.
    EXPECT_EQ(page->offset, c.offset.value_or(0));
    EXPECT_EQ(names(*page), c.names);
  }
}

TEST_F(LibraryCommands, ListItemsCarryTitleMergeCountTranscriptAndWhetherAVideoPlays) {
  auto page = list_recordings(state, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  // Guards the fixed indexes below, which run from 0 for the newest to 5 for the merge.
  ASSERT_EQ(page->items.size(), 6u);
  const auto& slack = page->items[0];
  EXPECT_FALSE(slack.has_video) << "the flag without a video";
  // 70 minutes after a start of 09:00 UTC. The text has the offset as `+00:00` and not as `Z`.
  EXPECT_EQ(slack.created, "2026-01-01T10:10:00+00:00");
  const auto& teams = page->items[1];
  EXPECT_TRUE(teams.has_video) << "a video that plays, the flag not yet set";
  // The event title is preferred to the application, which is "Meet" here.
  EXPECT_EQ(page->items[2].title,
            "\xC3\x9C"
            "berblick Planung");
  EXPECT_EQ(page->items[3].title, std::nullopt);
  EXPECT_EQ(page->items[3].detected_app, std::nullopt);
  const auto& merged = page->items[5];
  EXPECT_EQ(merged.merged_parts, 2u);
  EXPECT_TRUE(merged.has_transcript);
  EXPECT_EQ(merged.title, "Teams");
  // The count belongs to a merge, not to its parts: this recording was itself merged into another
  // folder and has no count.
  EXPECT_EQ(page->items[4].merged_parts, std::nullopt);
}

TEST_F(LibraryCommands, PartsAreListedAgainOnceTheirMergedFolderIsDeletedOutsideTheProgram) {
  // Deleted directly on disk, so no command gets a chance to update the parts. Their metadata
  // still names the merge, and the listing has to notice that the folder is gone.
  fs::remove_all(root / "recordings" / "2026-01-01_09-00-00_Teams_merged");
  auto page = list_recordings(state, "teams", std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  // Three and not two as before the deletion: the merge drops out and its two parts take its
  // place, the newer one first.
  EXPECT_EQ(names(*page), (std::vector<std::string>{"2026-01-05_13-00-00_Teams", "2026-01-01_09-10-00_Teams",
                                                    "2026-01-01_09-00-00_Teams"}));
}

TEST_F(LibraryCommands, ANoRecordingsFolderIsAnEmptyPageAndAnUnreadableOneTheReadError) {
  TempDir empty;
  // This variant takes the storage folder and plain numbers in place of the state and optional
  // arguments. Nothing has been created below `empty`, so the missing `recordings` folder is the
  // case under test.
  auto page = list_recordings_in(empty.path(), std::nullopt, 0, 30);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0u);
  // The path now exists but cannot be read as a folder. That must be an error, so that a storage
  // problem is not shown as an empty library.
  write_text(empty / "recordings", "a file where the folder belongs");
  EXPECT_FALSE(list_recordings_in(empty.path(), std::nullopt, 0, 30));
}

TEST_F(LibraryCommands, TheDispatcherRunsTheListAndAnswersTheRecordInItsOrder) {
  Dispatcher d(state, handle);
  auto answer = testing::call(d, "list_recordings", R"({"query":"slack","limit":1})");
  ASSERT_TRUE(answer) << answer.error();
  // The whole text is compared, so the order of the keys matters, and so does that absent values
  // are written as null and not dropped. A new field in the list item has to be added here too.
  EXPECT_EQ(*answer,
            R"({"items":[{"dir_name":"2026-01-06_14-00-00_Slack","created":"2026-01-01T10:10:00+00:00",)"
            R"("duration_seconds":60.0,"detected_app":"Slack","has_transcript":false,"title":"Slack",)"
            R"("merged_parts":null,"has_video":false,"encoding_error":null,"has_gaps":false}],"total":1,"offset":0})");
}

TEST_F(LibraryCommands, AListAndADetailSayThatARecordingHasGapsAndTheDetailWhere) {
  const fs::path file = root / "recordings" / "2026-01-06_14-00-00_Slack" / kMetadataFile;
  // Changes the metadata on disk after the fixture wrote it, so both commands have to take the
  // gaps from the file.
  ASSERT_TRUE(update_recording_metadata(file, [](RecordingMetadata& m) {
    m.has_gaps = true;
    m.gaps = std::vector<RecordingGap>{{"mic", "device_lost", "Headset", 10.0, 20.5}};
  }));
  Dispatcher d(state, handle);
  auto page = testing::resolved(testing::call(d, "list_recordings", R"({"query":"slack"})"));
  // The closing brace is part of the text looked for: it shows that the list item ends with the
  // flag and does not carry the gaps themselves, which only the detail gives.
  EXPECT_NE(page.find(R"("encoding_error":null,"has_gaps":true})"), std::string::npos) << page;
  auto detail = testing::resolved(testing::call(d, "get_recording", R"({"dirName":"2026-01-06_14-00-00_Slack"})"));
  EXPECT_TRUE(detail.ends_with(R"("has_gaps":true,"gaps":[{"track":"mic","cause":"device_lost","detail":"Headset",)"
                               R"("start_seconds":10.0,"end_seconds":20.5}]})"))
      << detail;
}

TEST_F(LibraryCommands, ADetailFallsBackToTheRawTracksAndFindsTheVideoFile) {
  const fs::path folder = root / "recordings" / "2026-01-05_13-00-00_Teams";
  // Still being encoded: the work files hold what the writer has put there so far.
  FinaliseTracker::Mark encoding(process_finalise_tracker(), folder);
  // These names already stand in the fixture folder. They are written again as real WAV files
  // because a work file without a readable frame is not offered as a track.
  write_work_wav(folder / "_recording_system.wav", 4800);
  write_work_wav(folder / "_recording_mic.wav", 4800);
  auto d = get_recording(state, "2026-01-05_13-00-00_Teams");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->transcription_status, "in_progress");
  // With no `audio.m4a` the main audio falls back to the system track, so this path and the next
  // are the same.
  EXPECT_EQ(d->audio_file, (folder / "_recording_system.wav").string());
  EXPECT_EQ(d->audio_system_file, (folder / "_recording_system.wav").string());
  EXPECT_EQ(d->audio_mic_file, (folder / "_recording_mic.wav").string());
  // True from the file alone, as the flag in this recording's metadata is not set.
  EXPECT_TRUE(d->has_video);
  EXPECT_EQ(d->video_file, (folder / "video.mp4").string());
  EXPECT_EQ(d->merged_from, std::nullopt);
  EXPECT_EQ(d->created, "2026-01-01T10:00:00+00:00");

  auto slack = get_recording(state, "2026-01-06_14-00-00_Slack");
  ASSERT_TRUE(slack);
  // The same fallback with encoded tracks: the folder has two separate `.m4a` files and no single
  // one.
  EXPECT_EQ(slack->audio_file, (root / "recordings" / "2026-01-06_14-00-00_Slack" / "audio_system.m4a").string());
  EXPECT_EQ(slack->video_file, std::nullopt);
  EXPECT_FALSE(slack->has_video);
  EXPECT_EQ(slack->transcription_status, std::nullopt);

  auto merged = get_recording(state, "2026-01-01_09-00-00_Teams_merged");
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->merged_from);
  EXPECT_EQ(merged->merged_from->size(), 2u);
}

TEST_F(LibraryCommands, AWorkFileWithoutASingleFrameIsNoTrack) {
  const fs::path folder = root / "recordings" / "2026-01-05_13-00-00_Teams";
  // Held for the whole loop. Unless the folder is marked as being finished, its WAV files are not
  // offered at all and the rows that expect a track would fail.
  FinaliseTracker::Mark encoding(process_finalise_tracker(), folder);
  struct Case {
    const char* what;
    std::size_t system_frames;  // 0: the header alone
    bool mic_is_a_wav;
    std::optional<std::string> audio, system, mic;
  };
  const std::string system_wav = (folder / "_recording_system.wav").string();
  const std::string mic_wav = (folder / "_recording_mic.wav").string();
  // In the second row the main audio is empty although the microphone holds sound: the fallback
  // goes to the system track and does not go on to the microphone. One frame is enough to count as
  // sound, as the first row shows.
  const std::vector<Case> cases = {
      {"both hold sound", 1, true, system_wav, system_wav, mic_wav},
      {"the system track is its header alone", 0, true, std::nullopt, std::nullopt, mic_wav},
      {"the microphone file is no WAV", 1, false, system_wav, system_wav, std::nullopt},
  };
  // Both files are written anew in each round, so no row depends on what the one before left
  // behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_work_wav(folder / "_recording_system.wav", c.system_frames);
    if (c.mic_is_a_wav) {
      write_work_wav(folder / "_recording_mic.wav", 4800);
    } else {
      write_text(folder / "_recording_mic.wav", "data");
    }
    auto d = get_recording(state, "2026-01-05_13-00-00_Teams");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->audio_file, c.audio);
    EXPECT_EQ(d->audio_system_file, c.system);
    EXPECT_EQ(d->audio_mic_file, c.mic);
  }
}

TEST_F(LibraryCommands, ARecordingWithoutSoundSaysSoInTheListAndTheDetailAndOffersNoTrack) {
  // Cut off before the writer's first pass, as the stop or the recovery leaves it.
  const fs::path folder = add_folder(root.path(), {.name = "2026-01-07_15-00-00_Zoom", .minutes_after_t0 = 80});
  write_work_wav(folder / "_recording_system.wav", 0);
  write_work_wav(folder / "_recording_mic.wav", 0);
  // Checks the premise before the rest is believed: if the writer put any sound in the file, or
  // its header changed size, the test stops here and not at a less telling place.
  ASSERT_EQ(fs::file_size(folder / "_recording_system.wav"), 112u) << "the writer's header alone";
  auto m = load_recording_metadata(folder / kMetadataFile).value();
  // Written by hand in place of the stop or the recovery, so this test covers how the commands
  // report the state and not how it comes about.
  m.encoding_error = "No audio was recorded: the work files hold no sound";
  m.duration_seconds = 0.0;
  ASSERT_TRUE(save_recording_metadata(m, folder / kMetadataFile));

  // A limit of 1 is enough because 80 minutes makes this folder the newest.
  auto page = list_recordings(state, std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].encoding_error, m.encoding_error);
  // A length of zero is a known length and must not turn into a missing one.
  EXPECT_EQ(page->items[0].duration_seconds, 0.0);

  Dispatcher d(state, handle);
  auto detail = testing::resolved(testing::call(d, "get_recording", R"({"dirName":"2026-01-07_15-00-00_Zoom"})"));
  EXPECT_NE(detail.find(R"("audio_file":null,"audio_system_file":null,"audio_mic_file":null,)"), std::string::npos)
      << detail;
  // `unfinished` is empty although both work files are still there: without a frame there is
  // nothing left to encode.
  EXPECT_TRUE(detail.ends_with(
      R"("merged_from":null,"encoding_error":"No audio was recorded: the work files hold no sound","unfinished":[],)"
      R"("has_gaps":false,"gaps":[]})"))
      << detail;

  // Every other recording has nothing to say there.
  auto slack = get_recording(state, "2026-01-06_14-00-00_Slack");
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->encoding_error, std::nullopt);
}

// What is still in work files, why, and when it is tried again; sound left unfinished is not
// offered to play until it is finished, while it is being finished it is.
TEST_F(LibraryCommands, ADetailSaysWhatIsNotFinishedWhyAndWhenItIsTriedAgain) {
  const fs::path folder = add_folder(root.path(), {.name = "2026-01-07_15-00-00_Zoom", .minutes_after_t0 = 80});
  write_work_wav(folder / "_recording_system.wav", 4800);
  write_work_wav(folder / "_recording_mic.wav", 4800);
  // The system track has its encoding and the microphone has none. So the audio as a whole is
  // unfinished, while one of its two tracks can already be offered.
  write_text(folder / "audio_system.m4a", "data");
  fs::copy_file(kivo::testing::fixtures_dir() / "video" / "cut.mp4", folder / "_recording_video.mp4");
  // The signature is taken over both WAV files in this order. They are not rewritten during the
  // loop, so a signature stored in a row still matches the files when the detail is read.
  const fs::path wavs[] = {folder / "_recording_system.wav", folder / "_recording_mic.wav"};
  const std::string reason = "The microphone audio could not be encoded: boom.";
  // `audio` is what the metadata remembers of an earlier failure, and nothing if there was none.
  // `finishing` says whether the folder is marked while the detail is read.
  struct Case {
    const char* what;
    std::optional<UnfinishedPart> audio;
    bool finishing;
    std::vector<std::string> expected;  // part state reason, one per part
    bool wavs_offered;
  };
  // A record marked as given up counts only while its signature matches the work files. With
  // "other" in its place the same record reads `next_start` again and keeps its reason. A folder
  // being finished overrides both state and reason: the failure is still stored, yet the answer is
  // `finishing` with no reason. The video has no stored failure in any row, so its reason is
  // always "-".
  const Case cases[] = {
      {"cut short", std::nullopt, false, {"audio next_start -", "video next_start -"}, false},
      {"failed, tried again",
       UnfinishedPart{reason, 1, work_files_signature(wavs), false},
       false,
       {"audio next_start " + reason, "video next_start -"},
       false},
      {"given up",
       UnfinishedPart{reason, 3, work_files_signature(wavs), true},
       false,
       {"audio given_up " + reason, "video next_start -"},
       false},
      {"given up on other files",
       UnfinishedPart{reason, 3, "other", true},
       false,
       {"audio next_start " + reason, "video next_start -"},
       false},
      {"being finished",
       UnfinishedPart{reason, 1, work_files_signature(wavs), false},
       true,
       {"audio finishing -", "video finishing -"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Loaded again in each round so that only `audio_unfinished` changes and the other fields are
    // written back as they were.
    auto m = load_recording_metadata(folder / kMetadataFile).value();
    m.audio_unfinished = c.audio;
    ASSERT_TRUE(save_recording_metadata(m, folder / kMetadataFile));
    // Lives until the end of the round, so the folder is unmarked again afterwards. It must be set
    // before the detail is read.
    std::optional<FinaliseTracker::Mark> mark;
    if (c.finishing) mark.emplace(process_finalise_tracker(), folder);
    auto d = get_recording(state, "2026-01-07_15-00-00_Zoom");
    ASSERT_TRUE(d) << d.error();
    std::vector<std::string> told;
    for (const auto& u : d->unfinished) told.push_back(u.part + " " + u.state + " " + u.reason.value_or("-"));
    EXPECT_EQ(told, c.expected);
    // The microphone is the track to look at, as it exists only as a WAV file.
    EXPECT_EQ(d->audio_mic_file.has_value(), c.wavs_offered);
    // The system track's encoding is whole and plays either way.
    EXPECT_EQ(d->audio_system_file, (folder / "audio_system.m4a").string());
    // Unlike the WAV files, the unfinished video is not offered even while it is being finished.
    EXPECT_EQ(d->video_file, std::nullopt);
  }

  // Work files left beside their encodings on purpose, or without a frame of sound, are finished.
  auto m = load_recording_metadata(folder / kMetadataFile).value();
  m.audio_unfinished.reset();
  // With this set, the microphone's WAV file no longer counts as unfinished audio, although it
  // still has no encoding beside it.
  m.work_files_kept = true;
  ASSERT_TRUE(save_recording_metadata(m, folder / kMetadataFile));
  // Removed so that the first answer depends on the audio alone. It is put back below to show that
  // keeping the work files does not silence an unfinished video.
  fs::remove(folder / "_recording_video.mp4");
  Dispatcher dispatcher(state, handle);
  auto detail =
      testing::resolved(testing::call(dispatcher, "get_recording", R"({"dirName":"2026-01-07_15-00-00_Zoom"})"));
  EXPECT_TRUE(detail.ends_with(R"("encoding_error":null,"unfinished":[],"has_gaps":false,"gaps":[]})")) << detail;
  fs::copy_file(kivo::testing::fixtures_dir() / "video" / "cut.mp4", folder / "_recording_video.mp4");
  detail = testing::resolved(testing::call(dispatcher, "get_recording", R"({"dirName":"2026-01-07_15-00-00_Zoom"})"));
  EXPECT_TRUE(detail.ends_with(
      R"("unfinished":[{"part":"video","state":"next_start","reason":null}],"has_gaps":false,"gaps":[]})"))
      << detail;
}

TEST_F(LibraryCommands, ANewStorageFolderIsWhatTheLibraryListsAndOpensAtOnce) {
  // The list has been shown, so its records are kept; the new folder holds other recordings, one
  // of them under a name the old folder has too.
  ASSERT_TRUE(list_recordings(state, std::nullopt, std::nullopt, std::nullopt));
  // The Slack folder has the same name in both places but another application and no video flag,
  // which tells a record of the new folder from one kept from the old.
  TempDir other;
  add_folder(other.path(), {.name = "2026-01-06_14-00-00_Slack", .minutes_after_t0 = 5, .app = "Webex"});
  add_folder(other.path(), {.name = "2026-02-01_08-00-00", .minutes_after_t0 = 6, .files = {"audio.m4a"}});

  // A third folder for the application's own data, apart from both libraries.
  TempDir data;
  auto settings_handle = std::make_shared<kivo::testing::FakeAppHandle>(data.path());
  // The scripted reply stands for the user's choice in the folder dialog and has to be in place
  // before the command asks.
  settings_handle->script_folder_reply(other.path());
  ASSERT_TRUE(pick_storage_folder(state, settings_handle));

  auto page = list_recordings(state, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_EQ(names(*page), (std::vector<std::string>{"2026-02-01_08-00-00", "2026-01-06_14-00-00_Slack"}));
  // "Slack" here would mean that the record kept from the old folder was found by its name alone.
  EXPECT_EQ(page->items[1].detected_app, "Webex");
  EXPECT_FALSE(page->items[1].has_video);

  // This recording still exists in the old folder, so finding it would mean that the detail still
  // looks there.
  EXPECT_EQ(get_recording(state, "2026-01-03_11-00-00").error(), "Recording not found: 2026-01-03_11-00-00");
  auto opened = get_recording(state, "2026-02-01_08-00-00");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->audio_file, (other / "recordings" / "2026-02-01_08-00-00" / "audio.m4a").string());
  EXPECT_EQ(get_storage_path(state), other.path().string());
}

// The pages show a video element for has_video and play video_file: both speak only of a video
// that plays, whatever the flag in metadata.json says.
TEST_F(LibraryCommands, OnlyAVideoThatPlaysIsOffered) {
  const fs::path videos = kivo::testing::fixtures_dir() / "video";
  kivo::testing::Victim victim;
  // A video that plays, so the row with the link can be refused only because it is a link and not
  // for its content.
  fs::copy_file(videos / "plain.mp4", victim.elsewhere / "plain.mp4");
  struct Case {
    const char* name;
    // Gets the path where the finished video belongs. The "killed" row uses it only to find the
    // folder and leaves that path empty.
    std::function<void(const fs::path& video)> make;
  };
  const Case cases[] = {
      // Stopped 50 ms after its start: a file with no stream.
      {"no-stream", [&](const fs::path& v) { fs::copy_file(videos / "no_stream.mp4", v); }},
      // Killed while recording, before the recovery: the work file only, and an unfinished copy.
      {"killed",
       [&](const fs::path& v) { fs::copy_file(videos / "cut.mp4", v.parent_path() / "_recording_video.mp4"); }},
      {"fragments", [&](const fs::path& v) { fs::copy_file(videos / "fragmented.mp4", v); }},
      {"cut-before-index", [&](const fs::path& v) { fs::copy_file(videos / "header_only.mp4", v); }},
      {"link", [&](const fs::path& v) { fs::create_symlink(victim.elsewhere / "plain.mp4", v); }},
      {"pipe", [&](const fs::path& v) { kivo::testing::make_fifo(v); }},
  };
  for (const auto& c : cases) {
    // The flag is set in every row, so each of them claims a video that the commands must not
    // offer.
    const fs::path folder = add_folder(root.path(), {.name = c.name, .minutes_after_t0 = 100, .has_video = true});
    c.make(folder / "video.mp4");
  }
  // The limit of 100 keeps the six fixture recordings and the six new ones on one page. Opening a
  // pipe in the ordinary way blocks until somebody writes to it, so a check that did so would hang
  // here and not fail.
  auto page = list_recordings(state, std::nullopt, 0, 100);
  ASSERT_TRUE(page) << page.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = get_recording(state, c.name);
    ASSERT_TRUE(d) << d.error();
    EXPECT_FALSE(d->has_video);
    EXPECT_EQ(d->video_file, std::nullopt);
    // Looked up by name because the six new folders share one creation time, and their order among
    // themselves is not what is tested.
    auto item = std::ranges::find(page->items, std::string(c.name), &RecordingListItem::dir_name);
    ASSERT_NE(item, page->items.end());
    EXPECT_FALSE(item->has_video);
  }
  // Following the link must not have changed the file it points to.
  victim.expect_untouched();
}

TEST_F(LibraryCommands, ADetailWithoutUsableMetadataIsAnEmptyRecordOfNow) {
  const fs::path folder = root / "recordings" / "broken";
  // Made by hand because `add_folder` would write usable metadata.
  fs::create_directories(folder);
  write_text(folder / "metadata.json", "{ not json");
  auto before = time::now_utc();
  auto d = get_recording(state, "broken");
  ASSERT_TRUE(d) << d.error();
  auto created = time::parse_rfc3339(d->created);
  ASSERT_TRUE(created);
  // The second of tolerance covers a creation time cut to whole seconds: 12:00:00.7 would be
  // written as 12:00:00, which is earlier than `before`.
  EXPECT_GE(*created + std::chrono::seconds(1), before);
  EXPECT_TRUE(d->created.ends_with("+00:00"));
  EXPECT_EQ(d->duration_seconds, std::nullopt);
  EXPECT_EQ(d->audio_file, std::nullopt);
  EXPECT_FALSE(d->has_video);
}

TEST_F(LibraryCommands, NamesThatAreNoPlainFolderNameAreRefusedAndTouchNothing) {
  // "x..y" is refused too although it would not leave the folder: two dots in a row are enough.
  // The backslash and the colon are refused on every platform, not just where they have a meaning
  // in paths.
  for (std::string name : {"..", ".", "", "a/b", "..\\x", "c:d", "x..y", "../recordings"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get_recording(state, name).error(), "Invalid recording name: " + name);
    EXPECT_EQ(open_recording_folder(state, handle, name).error(), "Invalid recording name: " + name);
  }
  // The names are turned down before the file manager is asked.
  EXPECT_TRUE(handle->opened_paths().empty());
}

TEST_F(LibraryCommands, OpeningShowsOnlyARealRecordingFolder) {
  const fs::path recordings = root / "recordings";
  write_text(recordings / "a-file", "x");
  // The link leads to a real recording inside the library and is still not accepted as one.
  fs::create_directory_symlink(recordings / "2026-01-03_11-00-00", recordings / "link-inside");
  TempDir outside;
  fs::create_directory_symlink(outside.path(), recordings / "link-outside");

  ASSERT_TRUE(open_recording_folder(state, handle, "2026-01-03_11-00-00"));
  EXPECT_EQ(handle->opened_paths(), std::vector<fs::path>{recordings / "2026-01-03_11-00-00"});
  EXPECT_EQ(open_recording_folder(state, handle, "a-file").error(), "Recording folder not found: a-file");
  EXPECT_EQ(open_recording_folder(state, handle, "link-inside").error(), "Recording folder not found: link-inside");
  // A link that leads out of the library makes the name invalid, while one that stays inside is
  // merely not found. `get_recording` draws the same line below, with its own wording for the
  // second case.
  EXPECT_EQ(open_recording_folder(state, handle, "link-outside").error(), "Invalid recording name: link-outside");
  EXPECT_EQ(open_recording_folder(state, handle, "missing").error(), "Recording folder not found: missing");
  EXPECT_EQ(get_recording(state, "missing").error(), "Recording not found: missing");
  EXPECT_EQ(get_recording(state, "link-outside").error(), "Invalid recording name: link-outside");
  EXPECT_EQ(get_recording(state, "link-inside").error(), "Recording not found: link-inside");
  // Still the one path from the successful call, so none of the refused names reached the handle.
  EXPECT_EQ(handle->opened_paths().size(), 1u);

  handle->fail_open_with("no file manager");
  // The handle's own message is passed on unchanged.
  EXPECT_EQ(open_recording_folder(state, handle, "2026-01-03_11-00-00").error(), "no file manager");
}

TEST_F(LibraryCommands, EveryListedRecordingCanBeOpenedAndFoldersThePagesCannotNameAreLeftOut) {
  // Folders made outside the program: names the resolver refuses, and one the pages cannot
  // carry. Each is left out of the list with one log line per run, however often it is listed.
  const std::vector<std::string> unusable = {"Budget: Q3 listing", "a..b listing", "tab\tlisting",
                                             "not utf-8 \xFF listing"};
  for (std::size_t i = 0; i < unusable.size(); ++i) {
    // The application name is shared by the four folders, so the search for "outside" below would
    // find them if they were merely hidden from the plain list.
    add_folder(root.path(), {.name = unusable[i], .minutes_after_t0 = 100 + static_cast<int>(i), .app = "Outside"});
  }
  // Has to be in place before the first listing, since each name is logged only once per run. The
  // word "listing" in the names keeps them apart from folders of other tests, which could already
  // have used up that line.
  log::Capture logs;
  for (int round = 0; round < 2; ++round) {
    auto page = list_recordings(state, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error();
    // The left-out folders are missing from the total as well, so the page count does not promise
    // entries that never appear.
    EXPECT_EQ(page->total, 6u);
    for (const auto& item : page->items) EXPECT_TRUE(get_recording(state, item.dir_name)) << item.dir_name;
    auto outside = list_recordings(state, "outside", std::nullopt, std::nullopt);
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->total, 0u);
  }
  EXPECT_EQ(logs.count(log::Level::warn, "kivo_lib::commands", "Budget: Q3 listing is left out of the library"), 1u);
  EXPECT_EQ(logs.count(log::Level::warn, "kivo_lib::commands", "a..b listing is left out of the library"), 1u);
  // The ending is common to all four names: one line each makes 4, although the two rounds list
  // the library four times.
  EXPECT_EQ(logs.count(log::Level::warn, "kivo_lib::commands", "listing is left out of the library"), 4u);
  EXPECT_TRUE(logs.contains(log::Level::warn, "kivo_lib::commands", "its name is not valid UTF-8"));
}

TEST_F(LibraryCommands, AMergeStagingFolderIsNoRecordingForAnyCommand) {
  // The name itself is acceptable, so the commands answer "not found" and not "Invalid recording
  // name": it is the staging suffix that rules the folder out.
  add_folder(root.path(), {.name = "2026-01-03_11-00-00_merged.tmp", .minutes_after_t0 = 45});
  EXPECT_EQ(get_recording(state, "2026-01-03_11-00-00_merged.tmp").error(),
            "Recording not found: 2026-01-03_11-00-00_merged.tmp");
  EXPECT_EQ(open_recording_folder(state, handle, "2026-01-03_11-00-00_merged.tmp").error(),
            "Recording folder not found: 2026-01-03_11-00-00_merged.tmp");
}

TEST_F(LibraryCommands, TheStoragePathIsTheSettingAsText) {
  EXPECT_EQ(get_storage_path(state), root.path().string());
  Dispatcher d(state, handle);
  // The answer is JSON, so the path arrives in quotes. Putting plain quotes around it matches only
  // while the path has no character that JSON must escape.
  EXPECT_EQ(testing::resolved(testing::call(d, "get_storage_path")), "\"" + root.path().string() + "\"");
}

}  // namespace
}  // namespace kivo::commands
