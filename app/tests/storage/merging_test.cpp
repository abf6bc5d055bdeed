/*
 * Checks the joining of recordings into one and its undoing, on a real temporary folder tree but
 * without an audio program. plan_merge orders the chosen records into a MergePlan,
 * merge_into_new_recording builds the merged folder from it through AudioOps and links the parts
 * by merged_into, and unmerge_recording_files removes links and folder. FakeAudio writes text
 * naming its inputs, so the content of a merged track tells which files went in and in what order.
 * The Merging fixture holds that fake and the root; add has to run before a merge, so that files,
 * record and measured length agree.
 */
#include "storage/merging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "storage/recording.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using K = MergeError::Kind;

// This is 2025-12-06 05:46:40 UTC, the time that the folder names in the first planning test spell
// out.
const time::Instant kT0 = time::Instant{} + std::chrono::seconds{1765000000};

// Builds the record in memory only and writes nothing, so it also serves for recordings that are
// meant to be missing or to lie elsewhere.
ChosenRecording chosen(std::string dir, time::Instant created, std::optional<double> duration) {
  ChosenRecording c{std::move(dir), new_recording_metadata()};
  c.metadata.created = created;
  c.metadata.duration_seconds = duration;
  return c;
}

// Writes files the way the audio program would, and notes every call.
struct FakeAudio : AudioOps {
  // Calls are kept in the order they came. The tests rely on it: the microphone track is joined
  // first, as concats[0], and the system track second.
  std::vector<std::vector<fs::path>> concats;
  std::vector<std::pair<double, fs::path>> silences;
  std::vector<std::vector<fs::path>> mixes;
  std::map<fs::path, double> lengths;  // measured lengths; others measure as unreadable
  // When set, concat still notes the call but writes no output, like a program that failed before
  // its first byte.
  std::optional<audio::AudioError> fail_concat;
  // Has to be noted during the call: silence and padding files are gone by the time a test can
  // look.
  std::vector<bool> inputs_existed;

  std::expected<void, audio::AudioError> concat(const std::vector<fs::path>& inputs, const fs::path& output) override {
    concats.push_back(inputs);
    for (const auto& in : inputs) inputs_existed.push_back(fs::exists(in));
    if (fail_concat) return std::unexpected(*fail_concat);
    std::string joined;
    // A bar follows each input, the last one too, so joining x and y gives "x|y|".
    for (const auto& in : inputs) joined += read_text(in) + "|";
    write_text(output, joined);
    return {};
  }
  std::expected<void, audio::AudioError> silence(double seconds, const fs::path& output) override {
    silences.emplace_back(seconds, output);
    // The text is the same for any length; the seconds asked for are found in silences.
    write_text(output, "silence");
    return {};
  }
  std::expected<void, audio::AudioError> mix(const fs::path& system_track, const fs::path& mic_track,
                                             const fs::path& output) override {
    mixes.push_back({system_track, mic_track, output});
    // Nests the content of both tracks, system first, so a test sees whether the joined tracks or
    // something else went into the mix.
    write_text(output, "mix(" + read_text(system_track) + "," + read_text(mic_track) + ")");
    return {};
  }
  std::expected<double, audio::AudioError> duration(const fs::path& file) override {
    auto it = lengths.find(file);
    if (it == lengths.end())
      return std::unexpected(audio::AudioError::capture_failed("unreadable " + file.filename().string()));
    return it->second;
  }
};

// GoogleTest builds a new fixture for each test, so neither the folder tree nor the noted calls
// carry over from one test to the next.
class Merging : public ::testing::Test {
 protected:
  fs::path recordings() const { return root_.path() / kRecordingsDir; }
  fs::path folder(const std::string& dir) const { return recordings() / dir; }

  // A finished recording with the given audio files; each file is measured at its full length.
  ChosenRecording add(const std::string& dir, time::Instant created, double duration, std::vector<const char*> files) {
    fs::create_directories(folder(dir));
    auto c = chosen(dir, created, duration);
    // An EXPECT, since ASSERT returns without a value and so cannot be used in a function that has
    // a result.
    EXPECT_TRUE(save_recording_metadata(c.metadata, folder(dir) / kMetadataFile));
    for (const char* f : files) {
      // The text names both folder and file, which makes the source of any joined piece visible.
      write_text(folder(dir) / f, dir + "/" + f);
      audio_.lengths[folder(dir) / f] = duration;
    }
    return c;
  }
  MergePlan plan(const std::vector<ChosenRecording>& list) {
    auto p = plan_merge(list, std::nullopt);
    EXPECT_TRUE(p) << p.error().to_string();
    return *p;
  }
  // Reads the stored record anew each time, so it shows what a merge left on the disk and not what
  // the test holds in memory.
  RecordingMetadata load(const std::string& dir) {
    auto m = load_recording_metadata(folder(dir) / kMetadataFile);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : RecordingMetadata{};
  }

  TempDir root_;
  FakeAudio audio_;
};

constexpr const char* kAllTracks[] = {"audio_mic.m4a", "audio_system.m4a", "audio.m4a"};
std::vector<const char*> all_tracks() { return {std::begin(kAllTracks), std::end(kAllTracks)}; }

// Whatever the order of choice, the earliest start comes first and gives the merged folder its
// name. The recording a has no app or calendar match, so those of b are taken over.
TEST(PlanMerge, OrdersByStartWhicheverWayTheyWereChosen) {
  auto a = chosen("2025-12-06_05-46-40", kT0, 30.0);
  a.metadata.detected_app = std::nullopt;
  auto b = chosen("2025-12-06_05-47-20", kT0 + std::chrono::seconds(40), 45.5);
  b.metadata.detected_app = "Zoom";
  b.metadata.calendar_match = CalendarMatch{"Standup", std::nullopt, std::nullopt};
  auto forward = plan_merge(std::vector{a, b}, std::nullopt);
  auto backward = plan_merge(std::vector{b, a}, std::nullopt);
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(forward->parts, backward->parts);
  EXPECT_EQ(forward->merged_name, "2025-12-06_05-46-40_merged");
  EXPECT_EQ(backward->merged_name, forward->merged_name);

  const auto& parts = backward->parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (MergedPart{a.dir, kT0, 30.0, 0.0, 0.0}));
  // The first part ends at 05:47:10 and this one starts at 05:47:20: a gap of 10 s. The offset is
  // 30 s, as the gap is not part of the merged sound.
  EXPECT_EQ(parts[1], (MergedPart{b.dir, b.metadata.created, 45.5, 30.0, 10.0}));
  const auto& m = backward->metadata;
  EXPECT_EQ(m.created, kT0);
  // The sum of the lengths, 30 + 45.5, without the 10 s between them.
  EXPECT_EQ(m.duration_seconds, 75.5);
  EXPECT_EQ(m.detected_app, "Zoom");
  EXPECT_EQ(m.calendar_match, b.metadata.calendar_match);
  EXPECT_EQ(m.merged_from, parts);
  EXPECT_EQ(m.version, 1u);
  EXPECT_FALSE(m.has_gaps || m.has_video || m.merge_suggestion_dismissed || m.merged_into || m.transcription);
}

TEST(PlanMerge, OverlapCountsAsNoGapAndGapsAreWholeMilliseconds) {
  auto a = chosen("a", kT0, 30.0);
  auto b = chosen("b", kT0 + std::chrono::seconds(20), 10.0);              // starts before a ends
  auto c = chosen("c", kT0 + std::chrono::microseconds(32'500'900), 1.0);  // 2.5009 s after b
  auto p = plan_merge(std::vector{c, a, b}, std::nullopt);
  ASSERT_TRUE(p);
  // This part starts 10 s before the end of the one ahead of it; the negative distance is stored
  // as 0.
  EXPECT_EQ(p->parts[1].gap_before_seconds, 0.0);
  // b ends at 30 s; c starts 32.5009 s in.
  EXPECT_EQ(p->parts[2].gap_before_seconds, 2.5);
  // Offsets add up the full lengths, 30 + 10, even where the recordings overlapped in time.
  EXPECT_EQ(p->parts[2].offset_seconds, 40.0);
}

TEST(PlanMerge, RefusesWhatCannotBeMerged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto a = chosen("a", kT0, 30.0);
  // Keeps the first recording valid and changes the second, so an error that names b comes from
  // the change alone.
  auto with = [&](std::function<void(ChosenRecording&)> change) {
    auto b = chosen("b", kT0 + std::chrono::seconds(60), 5.0);
    change(b);
    return std::vector{a, b};
  };
  struct Case {
    std::vector<ChosenRecording> list;
    std::optional<std::string_view> now;
    const char* text;
  };
  // The second case lists the recording a twice with another between, which shows that duplicates
  // are found even when they are not neighbours in the list.
  std::vector<Case> cases = {
      {{a}, std::nullopt, "Select at least two recordings to merge"},
      {{a, chosen("b", kT0, 1.0), a}, std::nullopt, "Invalid recording name: a"},
      {with([](auto&) {}), "b", "b is still recording"},
      {with([](auto& b) { b.metadata.merged_into = "x_merged"; }), std::nullopt,
       "b is already part of a merged recording"},
      {with([](auto& b) { b.metadata.has_video = true; }), std::nullopt,
       "b has screen video; merging video isn't supported yet"},
      {with([](auto& b) { b.metadata.duration_seconds.reset(); }), std::nullopt,
       "b has no duration (it may not have finished saving)"},
  };
  // NaN and infinity would spoil every offset summed from them. The last value lies just above the
  // greatest length allowed.
  for (double bad : {-1.0, nan, inf, 1'000'000'000.001}) {
    cases.push_back({with([bad](auto& b) { b.metadata.duration_seconds = bad; }), std::nullopt,
                     "b has no duration (it may not have finished saving)"});
  }
  // Still recording is checked before the record's own faults.
  cases.push_back({with([](auto& b) { b.metadata.has_video = true; }), "b", "b is still recording"});
  for (const auto& c : cases) {
    auto p = plan_merge(c.list, c.now);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().to_string(), c.text);
  }
  // The limit itself is accepted, so together with 1'000'000'000.001 above the bound is pinned
  // from both sides.
  EXPECT_TRUE(plan_merge(with([](auto& b) { b.metadata.duration_seconds = 1'000'000'000.0; }), std::nullopt));
}

TEST(PlanMerge, EndBeyondTheClockRangeHasNoDuration) {
  // It starts 10 s before the last instant the clock can hold and lasts 20 s, so its end cannot be
  // computed without overflow. The plan refuses it as a recording without a usable length.
  auto late = chosen("late", time::Instant::max() - std::chrono::seconds(10), 20.0);
  auto p = plan_merge(std::vector{chosen("early", kT0, 1.0), late}, std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), MergeError::make(K::NoDuration, "late"));
}

TEST_F(Merging, JoinsEachTrackMixesThemAndLinksTheParts) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(40), 45.5, all_tracks());
  auto p = plan({a, b});
  auto merged = merge_into_new_recording(root_.path(), p, audio_);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(*merged, folder("a_merged"));

  // The audio calls write here, while the results are read from the final folder. A merge that
  // stops half way therefore never shows under the final name.
  const fs::path staging = folder("a_merged.tmp");
  ASSERT_EQ(audio_.concats.size(), 2u);
  EXPECT_EQ(audio_.concats[0], (std::vector{folder("a") / "audio_mic.m4a", folder("b") / "audio_mic.m4a"}));
  EXPECT_EQ(audio_.concats[1], (std::vector{folder("a") / "audio_system.m4a", folder("b") / "audio_system.m4a"}));
  ASSERT_EQ(audio_.mixes.size(), 1u);
  // The mix is made from the two joined tracks in the staging folder, not by joining the mixed
  // files of the parts.
  EXPECT_EQ(audio_.mixes[0],
            (std::vector{staging / "audio_system.m4a", staging / "audio_mic.m4a", staging / "audio.m4a"}));
  // The measured lengths equal the recorded ones, so nothing needs padding.
  EXPECT_TRUE(audio_.silences.empty());

  EXPECT_EQ(read_text(*merged / "audio_mic.m4a"), "a/audio_mic.m4a|b/audio_mic.m4a|");
  EXPECT_EQ(read_text(*merged / "audio.m4a"),
            "mix(a/audio_system.m4a|b/audio_system.m4a|,a/audio_mic.m4a|b/audio_mic.m4a|)");
  // The record of the merged folder is the plan's own, stored unchanged.
  EXPECT_EQ(load("a_merged"), p.metadata);
  EXPECT_EQ(load("a").merged_into, "a_merged");
  EXPECT_EQ(load("b").merged_into, "a_merged");
  EXPECT_FALSE(fs::exists(staging));
  // The parts' own audio is untouched.
  EXPECT_EQ(read_text(folder("a") / "audio_mic.m4a"), "a/audio_mic.m4a");
}

TEST_F(Merging, MissingTrackIsFilledWithSilenceAndShortFilesArePadded) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, {"audio_system.m4a", "audio.m4a"});
  auto c = add("c", kT0 + std::chrono::seconds(120), 10.0, all_tracks());
  audio_.lengths[folder("a") / "audio_mic.m4a"] = 29.6;  // 0.4 s short: left alone
  audio_.lengths[folder("c") / "audio_mic.m4a"] = 9.4;   // 0.6 s short: padded
  // Chosen out of order on purpose: the numbers in the helper file names follow the order of
  // starts, so b is 1 and c is 2.
  auto merged = merge_into_new_recording(root_.path(), plan({c, a, b}), audio_);
  ASSERT_TRUE(merged) << merged.error().to_string();

  const fs::path staging = folder("a_merged.tmp");
  EXPECT_EQ(audio_.concats[0], (std::vector{folder("a") / "audio_mic.m4a", staging / "_silence_1_audio_mic.m4a",
                                            folder("c") / "audio_mic.m4a", staging / "_pad_2_audio_mic.m4a"}));
  ASSERT_EQ(audio_.silences.size(), 2u);
  // A missing track is replaced by silence for the whole recorded length of b, which keeps c at
  // its offset of 50 s.
  EXPECT_EQ(audio_.silences[0].first, 20.0);
  // 10 - 9.4 has no exact binary value, hence the tolerance.
  EXPECT_NEAR(audio_.silences[1].first, 0.6, 1e-9);
  // Silence and padding files must be written before the join that reads them.
  for (bool existed : audio_.inputs_existed) EXPECT_TRUE(existed);
  EXPECT_FALSE(fs::exists(*merged / "_silence_1_audio_mic.m4a"));
  EXPECT_FALSE(fs::exists(*merged / "_pad_2_audio_mic.m4a"));
}

TEST_F(Merging, UnmeasurableFileIsWarnedAboutAndNotPadded) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  // Without an entry the fake reports the file as unreadable, though it still exists and can be
  // joined.
  audio_.lengths.erase(folder("b") / "audio_mic.m4a");
  // Has to exist before the merge runs, or the warning would pass unseen.
  log::Capture capture;
  ASSERT_TRUE(merge_into_new_recording(root_.path(), plan({a, b}), audio_));
  // Just the two source files: with no measured length there is nothing to work out a padding
  // from.
  EXPECT_EQ(audio_.concats[0].size(), 2u);
  EXPECT_TRUE(capture.contains(log::Level::warn, "kivo_lib::storage::merging",
                               "Could not measure " + (folder("b") / "audio_mic.m4a").string() +
                                   " (Capture failed: unreadable audio_mic.m4a); not padding"));
}

TEST_F(Merging, PartWithOnlyMixedAudioKeepsItsSound) {
  auto a = add("a", kT0, 30.0, all_tracks());
  // With a mixed file and no work file beside it, b counts as finished and is not refused as still
  // being processed.
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, {"audio.m4a"});
  auto merged = merge_into_new_recording(root_.path(), plan({a, b}), audio_);
  ASSERT_TRUE(merged) << merged.error().to_string();
  // Heard once: in the system track, with silence in the microphone track.
  EXPECT_EQ(read_text(*merged / "audio_system.m4a"), "a/audio_system.m4a|b/audio.m4a|");
  // Putting the mixed sound here as well would double it when both tracks are mixed into
  // audio.m4a.
  EXPECT_EQ(read_text(*merged / "audio_mic.m4a"), "a/audio_mic.m4a|silence|");
}

// No part has separate tracks, so none are made up from silence. The mixed files are joined
// directly and mix is not called.
TEST_F(Merging, WithoutSplitTracksTheMixedFilesAreJoined) {
  auto a = add("a", kT0, 30.0, {"audio.m4a"});
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, {"audio.m4a"});
  auto merged = merge_into_new_recording(root_.path(), plan({a, b}), audio_);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(read_text(*merged / "audio.m4a"), "a/audio.m4a|b/audio.m4a|");
  EXPECT_FALSE(fs::exists(*merged / "audio_mic.m4a"));
  EXPECT_FALSE(fs::exists(*merged / "audio_system.m4a"));
  EXPECT_TRUE(audio_.mixes.empty());
}

TEST_F(Merging, WithOneTrackTheMixedFileIsACopyOfIt) {
  auto a = add("a", kT0, 30.0, {"audio_system.m4a"});
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, {"audio_system.m4a"});
  auto merged = merge_into_new_recording(root_.path(), plan({a, b}), audio_);
  ASSERT_TRUE(merged) << merged.error().to_string();
  // The parts have no mixed file of their own. A mix with silence would read "mix(...)", so equal
  // text proves a plain copy.
  EXPECT_EQ(read_text(*merged / "audio.m4a"), read_text(*merged / "audio_system.m4a"));
  EXPECT_FALSE(fs::exists(*merged / "audio_mic.m4a"));
}

TEST_F(Merging, LeftoverStagingFolderIsReplacedAndAnExistingMergeRefused) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  // A nested folder makes sure that the leftover is removed with its whole tree. If it stayed, its
  // content would end up in the merged recording.
  fs::create_directories(folder("a_merged.tmp") / "deep");
  write_text(folder("a_merged.tmp") / "deep" / "junk", "from a crash");
  auto p = plan({a, b});
  auto merged = merge_into_new_recording(root_.path(), p, audio_);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_FALSE(fs::exists(*merged / "deep"));
  EXPECT_FALSE(fs::exists(folder("a_merged.tmp")));

  // The same plan is used again and knows nothing of the links just made, so it is the existing
  // folder on the disk that causes the refusal.
  auto again = merge_into_new_recording(root_.path(), p, audio_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "A merged recording already exists: a_merged");
}

TEST_F(Merging, PartsStillBeingEncodedAreRefused) {
  struct Case {
    std::vector<const char*> files;
  };
  // A work file beside a finished track means that encoding goes on, whichever track it belongs
  // to. No audio at all is read the same way.
  for (const auto& c :
       {Case{{"audio.m4a", "_recording_mic.wav"}}, Case{{"audio_system.m4a", "_recording_system.wav"}}, Case{{}}}) {
    auto a = add("a", kT0, 30.0, all_tracks());
    // Files of the round before would otherwise remain in the folder and blur which case is being
    // tested.
    fs::remove_all(folder("b"));
    auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, c.files);
    auto r = merge_into_new_recording(root_.path(), plan({a, b}), audio_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "b is still being processed \u2014 try again in a moment");
    // The refusal must not leave a staging folder behind.
    EXPECT_FALSE(fs::exists(folder("a_merged.tmp")));
  }
}

TEST_F(Merging, FailedAudioLeavesNothingBehind) {
  auto a = add("a", kT0, 30.0, all_tracks());
  // Without a microphone track b needs a silence file, which is written before the join fails. The
  // clean-up then has a staging folder with content to remove.
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, {"audio_system.m4a", "audio.m4a"});
  audio_.fail_concat = audio::AudioError::capture_failed("ffmpeg concat failed: boom");
  auto r = merge_into_new_recording(root_.path(), plan({a, b}), audio_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Audio processing failed: Capture failed: ffmpeg concat failed: boom");
  EXPECT_FALSE(fs::exists(folder("a_merged")));
  EXPECT_FALSE(fs::exists(folder("a_merged.tmp")));
  // Links are written after the audio work, so a failure there leaves the parts free to be merged
  // again.
  EXPECT_FALSE(load("a").merged_into);
}

TEST_F(Merging, FailedLinkRollsBackTheLinksMade) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  auto c = add("c", kT0 + std::chrono::seconds(120), 20.0, all_tracks());
  auto p = plan({a, b, c});
  // Broken after planning, so the merge finds out when it comes to link b, with the audio done and
  // a already linked.
  write_text(folder("b") / kMetadataFile, "{ not json");
  auto r = merge_into_new_recording(root_.path(), p, audio_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("File error: ")) << r.error().to_string();
  // The link written to a before the failure has to be taken back, or a would count as part of a
  // merge that was reported as failed.
  EXPECT_FALSE(load("a").merged_into);
  EXPECT_FALSE(load("c").merged_into);
  // b could not be read back, so it is not known to be unlinked: the merged folder stays for it.
  EXPECT_TRUE(fs::exists(folder("a_merged")));
}

TEST_F(Merging, RollBackThatSucceedsRemovesTheMergedFolder) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  auto p = plan({a, b});
  // b's record is lost after planning; what stands in its place can hold no link.
  fs::remove(folder("b") / kMetadataFile);
  // Reading a folder as a file fails with EISDIR, number 21 on Linux, which is the error expected
  // below. As no link can be stored there, undoing the one in a is enough to drop the merged
  // folder.
  fs::create_directory(folder("b") / kMetadataFile);
  auto r = merge_into_new_recording(root_.path(), p, audio_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "File error: Is a directory (os error 21)");
  EXPECT_FALSE(load("a").merged_into);
  EXPECT_FALSE(fs::exists(folder("a_merged")));
}

TEST_F(Merging, NothingOutsideTheRecordingsFolderIsBuiltLinkedOrRemoved) {
  auto a = add("a", kT0, 30.0, all_tracks());
  // A recording-like folder beside the recordings folder, and a link to it from inside.
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  // The outside folder gets a valid record and all tracks, so a refusal can come only from where
  // it lies and not from something it lacks.
  auto foreign = chosen("outside", kT0 + std::chrono::seconds(60), 20.0);
  ASSERT_TRUE(save_recording_metadata(foreign.metadata, outside / kMetadataFile));
  for (const char* f : kAllTracks) write_text(outside / f, f);
  fs::create_directory_symlink(outside, folder("linked"));
  // Kept as text to show later that the foreign record was not even rewritten with the same
  // values.
  const std::string foreign_record = read_text(outside / kMetadataFile);

  auto with_second = [&](const std::string& dir) {
    auto second = chosen(dir, kT0 + std::chrono::seconds(60), 20.0);
    return plan({a, second});
  };
  auto renamed = plan({a, chosen("b", kT0 + std::chrono::seconds(60), 20.0)});
  // Changed after planning, so merging has to check the target name itself and cannot rely on
  // plan_merge having formed it.
  renamed.merged_name = "../escape";
  struct Case {
    MergePlan plan;
    const char* text;
  };
  // In the fourth case the foreign recording starts 60 s earlier and so gives the merged folder
  // its name. The error names "../outside_merged", so the target is checked before the parts.
  const Case cases[] = {
      {with_second("../outside"), "Invalid recording name: ../outside"},
      {with_second("linked"), "Invalid recording name: linked"},
      {with_second("gone"), "Recording not found: gone"},
      {plan({chosen("../outside", kT0 - std::chrono::seconds(60), 20.0), a}),
       "Invalid recording name: ../outside_merged"},
      {renamed, "Invalid recording name: ../escape"},
  };
  for (const auto& c : cases) {
    auto r = merge_into_new_recording(root_.path(), c.plan, audio_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // All names are checked before any audio work begins.
  EXPECT_TRUE(audio_.concats.empty() && audio_.silences.empty() && audio_.mixes.empty());
  EXPECT_EQ(read_text(outside / kMetadataFile), foreign_record);
  // Lists both levels in full: a staging or merged folder made in the wrong place would show up
  // here under whatever name it had.
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(root_.path())) beside.insert(e.path().filename().string());
  EXPECT_EQ(beside, (std::set<std::string>{"outside", kRecordingsDir}));
  std::set<std::string> inside;
  for (const auto& e : fs::directory_iterator(recordings())) inside.insert(e.path().filename().string());
  EXPECT_EQ(inside, (std::set<std::string>{"a", "linked"}));
  EXPECT_FALSE(load("a").merged_into);
}

TEST_F(Merging, UnmergeUnlinksThePartsAndDeletesTheFolder) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  ASSERT_TRUE(merge_into_new_recording(root_.path(), plan({a, b}), audio_));
  TempDir outside;
  write_text(outside / "keep", "not ours");
  // The deletion has to remove the link itself and not follow it, or it would empty a folder that
  // does not belong to the recordings.
  fs::create_directory_symlink(outside.path(), folder("a_merged") / "link");

  auto r = unmerge_recording_files(root_.path(), "a_merged");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(folder("a_merged")));
  EXPECT_FALSE(load("a").merged_into);
  EXPECT_FALSE(load("b").merged_into);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(folder("a") / "audio.m4a"));
}

TEST_F(Merging, ThePartsGapsLieAtTheirPlaceInTheMergedRecordingAndStayWithThePartsAfterAnUnmerge) {
  // Times count from the start of the part. The second gap has no end: it was still open when the
  // recording stopped.
  const std::vector<RecordingGap> a_gaps = {{"mic", "device_lost", "Headset", 10.0, 12.5},
                                            {"system", "server_stalled", "", 28.0, std::nullopt}};
  const std::vector<RecordingGap> c_gaps = {
      {"mic", "not_saved", "IO error: No space left on device (os error 28)", 1.0, 4.0}};
  // Writes the gaps into the stored record and returns the same record for planning. It loads that
  // record first, so add must have run for the folder.
  auto with_gaps = [&](const std::string& dir, const std::optional<std::vector<RecordingGap>>& gaps, bool has) {
    auto m = load(dir);
    m.has_gaps = has;
    m.gaps = gaps;
    EXPECT_TRUE(save_recording_metadata(m, folder(dir) / kMetadataFile));
    return ChosenRecording{dir, m};
  };
  add("a", kT0, 30.0, all_tracks());
  add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  add("c", kT0 + std::chrono::seconds(100), 5.0, all_tracks());
  auto a = with_gaps("a", a_gaps, true);
  auto b = with_gaps("b", std::nullopt, false);
  auto c = with_gaps("c", c_gaps, true);
  // Taken after the gaps are stored and before the merge, to compare whole records once it is
  // undone.
  const auto before_a = load("a"), before_b = load("b"), before_c = load("c");

  auto p = plan({c, a, b});
  EXPECT_TRUE(p.metadata.has_gaps);
  // a from 0 s, b from 30 s, c from 50 s; the gap open to a's end ends where a does.
  EXPECT_EQ(p.metadata.gaps, (std::vector<RecordingGap>{{"mic", "device_lost", "Headset", 10.0, 12.5},
                                                        {"system", "server_stalled", "", 28.0, 30.0},
                                                        {"mic", "not_saved", c_gaps[0].detail, 51.0, 54.0}}));
  ASSERT_TRUE(merge_into_new_recording(root_.path(), p, audio_));
  EXPECT_EQ(load("a_merged").gaps, p.metadata.gaps);

  // Unmerging must bring back the parts as they were: the open gap in a has no end again, and the
  // gap in c starts at 1 s and not at 51 s.
  ASSERT_TRUE(unmerge_recording_files(root_.path(), "a_merged"));
  EXPECT_EQ(load("a"), before_a);
  EXPECT_EQ(load("b"), before_b);
  EXPECT_EQ(load("c"), before_c);

  // A part whose gaps were not placed still makes the merged recording one with gaps.
  auto unplaced = with_gaps("b", std::nullopt, true);
  // The flag and the list are independent: b says it has gaps without telling where, so the flag
  // is set while the list holds just the two gaps of a.
  auto q = plan({a, unplaced});
  EXPECT_TRUE(q.metadata.has_gaps);
  EXPECT_EQ(q.metadata.gaps->size(), 2u);
  auto none = plan({b, with_gaps("c", std::nullopt, false)});
  EXPECT_FALSE(none.metadata.has_gaps);
  // Without any gaps the list is absent, not empty.
  EXPECT_FALSE(none.metadata.gaps);
}

TEST_F(Merging, UnmergeRetryAfterAPartialFailureCompletes) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  ASSERT_TRUE(merge_into_new_recording(root_.path(), plan({a, b}), audio_));
  // What an un-merge that stopped after the first part leaves.
  auto first = load("a");
  // A part whose link is already gone counts as done, not as inconsistent data. Otherwise an
  // unmerge that was interrupted could never be finished.
  first.merged_into.reset();
  ASSERT_TRUE(save_recording_metadata(first, folder("a") / kMetadataFile));
  ASSERT_TRUE(unmerge_recording_files(root_.path(), "a_merged"));
  EXPECT_FALSE(fs::exists(folder("a_merged")));
  EXPECT_FALSE(load("b").merged_into);
}

TEST_F(Merging, UnmergeWhoseDeletionStopsPartWayLeavesNoRecordingBehind) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  const auto p = plan({a, b});
  ASSERT_TRUE(merge_into_new_recording(root_.path(), p, audio_));
  std::vector<fs::path> removed;
  // Gets as far as the record, then fails on the rest of the folder.
  auto stops_part_way = [&](const fs::path& tree) -> std::expected<void, IoError> {
    // A tree that is not there counts as removed and is not noted, so the list holds only the
    // folders that the deletion really met.
    if (!fs::exists(tree)) return {};
    removed.push_back(tree);
    // The record goes first to build the awkward case: a folder that still has audio but no longer
    // says it is a merged recording.
    fs::remove(tree / kMetadataFile);
    return std::unexpected(IoError::from_errno(EBUSY));
  };
  log::Capture capture;
  auto r = unmerge_recording_files(root_.path(), "a_merged", stops_part_way);
  // Once the parts are unlinked the unmerge has reached its aim, so a failed deletion is a warning
  // and not an error.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(load("a").merged_into);
  EXPECT_FALSE(load("b").merged_into);
  // The deletion failed, yet the old name is free: the folder is moved to another name before its
  // content is removed.
  EXPECT_FALSE(fs::exists(folder("a_merged")));
  ASSERT_EQ(removed.size(), 1u);
  // The new name lies in the recordings folder too, so the listing below has to leave it out.
  EXPECT_EQ(removed[0].parent_path(), recordings());
  EXPECT_TRUE(capture.contains(log::Level::warn, "kivo_lib::storage::merging",
                               "Could not delete " + removed[0].string() + " after un-merging: "));
  auto listed = scan_recordings(root_.path());
  ASSERT_TRUE(listed);
  std::set<fs::path> paths;
  for (const auto& e : *listed) paths.insert(e.path);
  EXPECT_EQ(paths, (std::set<fs::path>{folder("a"), folder("b")}));

  // Merged and un-merged again, the leftover goes too.
  ASSERT_TRUE(merge_into_new_recording(root_.path(), p, audio_));
  // Uses the normal deletion this time, which also clears the leftover of the first attempt.
  ASSERT_TRUE(unmerge_recording_files(root_.path(), "a_merged"));
  EXPECT_FALSE(fs::exists(removed[0]));
  std::set<std::string> inside;
  for (const auto& e : fs::directory_iterator(recordings())) inside.insert(e.path().filename().string());
  EXPECT_EQ(inside, (std::set<std::string>{"a", "b"}));
}

TEST_F(Merging, UnmergeRefusesWhatItCannotUndoSafely) {
  auto a = add("a", kT0, 30.0, all_tracks());
  auto b = add("b", kT0 + std::chrono::seconds(60), 20.0, all_tracks());
  auto p = plan({a, b});
  ASSERT_TRUE(merge_into_new_recording(root_.path(), p, audio_));
  const fs::path merged_meta = folder("a_merged") / kMetadataFile;
  // Rewrites the list of parts in the merged record and leaves the parts' own records alone, so
  // each refusal below can be put down to the list.
  auto with_parts = [&](std::vector<MergedPart> parts) {
    auto m = p.metadata;
    m.merged_from = std::move(parts);
    ASSERT_TRUE(save_recording_metadata(m, merged_meta));
  };

  EXPECT_EQ(unmerge_recording_files(root_.path(), "a").error().to_string(), "a is not a merged recording");
  EXPECT_EQ(unmerge_recording_files(root_.path(), "../x").error().to_string(), "Invalid recording name: ../x");
  EXPECT_EQ(unmerge_recording_files(root_.path(), "gone").error().to_string(), "Recording not found: gone");

  const std::string inconsistent =
      "Merged recording a_merged has inconsistent merge data, so the merge can't be undone safely";
  // A merge has at least two parts, so a list of one cannot be complete.
  with_parts({p.parts[0]});
  EXPECT_EQ(unmerge_recording_files(root_.path(), "a_merged").error().to_string(), inconsistent);
  with_parts({p.parts[0], p.parts[0]});
  EXPECT_EQ(unmerge_recording_files(root_.path(), "a_merged").error().to_string(), inconsistent);
  auto self = p.parts[1];
  // A merged recording listed as its own part would have its folder deleted as the merge and kept
  // as an original at once.
  self.dir = "a_merged";
  with_parts({p.parts[0], self});
  EXPECT_EQ(unmerge_recording_files(root_.path(), "a_merged").error().to_string(), inconsistent);

  // Puts the valid list back, so that the next refusal comes from the record of b.
  with_parts(p.parts);
  auto other = load("b");
  // Unlinking b here would break its tie to another merged recording.
  other.merged_into = "elsewhere_merged";
  ASSERT_TRUE(save_recording_metadata(other, folder("b") / kMetadataFile));
  EXPECT_EQ(unmerge_recording_files(root_.path(), "a_merged").error().to_string(), inconsistent);

  // The part a comes first and is in order, yet it keeps its link as checked below: all parts are
  // examined before the first one is changed.
  fs::remove_all(folder("b"));
  EXPECT_EQ(unmerge_recording_files(root_.path(), "a_merged").error().to_string(),
            "Original recording b is missing, so the merge can't be undone safely");
  // Nothing was changed by the refusals.
  EXPECT_EQ(load("a").merged_into, "a_merged");
  EXPECT_TRUE(fs::exists(folder("a_merged")));
}

}  // namespace
}  // namespace kivo
