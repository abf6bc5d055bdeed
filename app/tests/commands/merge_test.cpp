// The merge commands on real folders, with the audio work scripted: one merge at a time, the
// checks that reach the recorder and the queue, suggestions and their dismissal.
#include "commands/merge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app.h"
#include "commands/call.h"
#include "commands/library.h"
#include "commands/library_fixture.h"
#include "commands/services.h"
#include "support/fake_app_handle.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::add_folder;
using kivo::testing::FolderSpec;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// Audio work that writes small files, can be held at its first step and can fail.
struct ScriptedAudio final : AudioOps {
  // Shared by the test and the merge's thread, with every field guarded by the mutex. "entered"
  // reports that concat was reached, "open" lets it go on, and "fail" picks its result. By default
  // it neither holds nor fails.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = true;
    bool fail = false;
  };
  explicit ScriptedAudio(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  std::expected<void, audio::AudioError> concat(const std::vector<fs::path>&, const fs::path& output) override {
    std::unique_lock l(gate_->m);
    // Announced before the wait, so a test that closed the gate can tell when the merge is truly
    // under way. Waiting releases the mutex, which lets the test take it and open the gate.
    gate_->entered = true;
    gate_->cv.notify_all();
    gate_->cv.wait(l, [&] { return gate_->open; });
    // Read after the gate opens and before anything is written, so a scripted failure leaves no
    // output file from this step.
    if (gate_->fail) return std::unexpected(audio::AudioError::capture_failed("scripted failure"));
    write_text(output, "joined");
    return {};
  }
  std::expected<void, audio::AudioError> silence(double, const fs::path& output) override {
    write_text(output, "silence");
    return {};
  }
  std::expected<void, audio::AudioError> mix(const fs::path&, const fs::path&, const fs::path& output) override {
    write_text(output, "mixed");
    return {};
  }
  // Sixty seconds for any file, in step with the one-minute recordings of the fixture.
  std::expected<double, audio::AudioError> duration(const fs::path&) override { return 60.0; }

 private:
  std::shared_ptr<Gate> gate_;
};

class MergeCommands : public ::testing::Test {
 protected:
  MergeCommands() {
    state->queue_port = queue;
    // Each merge gets a new ScriptedAudio, but all share the fixture's gate, so setting the gate
    // steers merges that have not started yet.
    services.audio_ops = [gate = gate] { return std::make_unique<ScriptedAudio>(gate); };
    // Reads the member at each call, so a test can name a running recording after the fixture is
    // built.
    services.recording_now = [this] { return recording_now; };
    // Three finished recordings, ten minutes apart, each one minute long.
    for (int i = 0; i < 3; ++i) {
      // Starts fall at minutes 0, 10 and 20. With one minute of length each, the last ends at
      // minute 21, the base for the gap sums in the suggestion tests.
      add_folder(root.path(), {.name = name(i), .minutes_after_t0 = 10 * i, .app = "Teams", .files = {"audio.m4a"}});
    }
  }
  // The index becomes the tens digit of the minutes: 2 gives "2026-01-01_09-20-00_Teams". The name
  // agrees with the start time only for single digits up to 5.
  static std::string name(int i) { return "2026-01-01_09-" + std::to_string(i) + "0-00_Teams"; }
  fs::path folder(const std::string& n) const { return root / "recordings" / n; }
  RecordingMetadata metadata(const std::string& n) const {
    auto m = load_recording_metadata(folder(n) / kMetadataFile);
    EXPECT_TRUE(m);
    // A failed load is reported by the expectation above, and the empty metadata lets the test run
    // on instead of reading a value that is not there.
    return m.value_or(RecordingMetadata{});
  }
  // Calls the command function directly, with no dispatcher and no lanes, so it blocks the calling
  // thread until the merge ends.
  std::expected<std::string, std::string> merge(std::vector<std::string> names) {
    return merge_recordings(state, handle, names, services);
  }

  // Declared first because the state below is built from its path during member initialisation.
  TempDir root;
  std::shared_ptr<AppState> state = kivo::testing::state_on(root.path());
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
  std::shared_ptr<kivo::testing::FakeQueuePort> queue = std::make_shared<kivo::testing::FakeQueuePort>();
  std::shared_ptr<ScriptedAudio::Gate> gate = std::make_shared<ScriptedAudio::Gate>();
  std::optional<std::string> recording_now;
  MergeServices services;
};

TEST_F(MergeCommands, ASecondMergeIsRefusedWhileOneRunsAndAcceptedAfterItEnds) {
  gate->open = false;
  // The async policy matters: a deferred call would not start until get(), and the gate would
  // never be entered.
  auto first = std::async(std::launch::async, [&] { return merge({name(1), name(0)}); });
  {
    std::unique_lock l(gate->m);
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->entered; }));
  }
  EXPECT_TRUE(merge_in_progress().load());
  // This pair shares a part with the running merge, yet the answer is the busy text: the claim is
  // checked ahead of the parts.
  EXPECT_EQ(merge({name(2), name(1)}).error(), kMergeBusyText);
  {
    std::lock_guard l(gate->m);
    // Changed under the mutex, so the waiting thread cannot miss it between testing the condition
    // and going to sleep.
    gate->open = true;
  }
  gate->cv.notify_all();
  auto merged = first.get();
  ASSERT_TRUE(merged) << merged.error();
  // The parts are sorted by start, whatever order the page sent.
  EXPECT_EQ(*merged, name(0) + "_merged");
  EXPECT_FALSE(merge_in_progress().load());
  EXPECT_EQ(metadata(name(0)).merged_into, *merged);
  EXPECT_EQ(metadata(name(1)).merged_into, *merged);

  // Parts of an existing merge are refused; a different pair is accepted now.
  EXPECT_EQ(merge({name(1), name(2)}).error(), name(1) + " is already part of a merged recording");
  // Un-merging frees both parts, so the pair refused a moment ago is now accepted.
  ASSERT_TRUE(unmerge_recording(state, *merged));
  EXPECT_TRUE(merge({name(1), name(2)}));
}

// The claim has to be taken when the call arrives, not when its work starts. A "hold" command
// occupies the first recording's lane, a merge queues behind it, and a second merge of other
// recordings must still be refused.
TEST_F(MergeCommands, ThroughTheDispatcherASecondMergeIsRefusedAtOnceWhileTheFirstWaitsForItsRecordingsTurn) {
  add_folder(root.path(), {.name = "2026-01-01_10-00-00_Zoom", .minutes_after_t0 = 60, .has_video = true});
  // A part has video when its folder holds one that plays.
  fs::copy_file(kivo::testing::fixtures_dir() / "video" / "plain.mp4", folder("2026-01-01_10-00-00_Zoom") / kVideoFile);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Table table;
  table.add(in_lanes(async_command(
                         "hold",
                         [&](const std::string&) {
                           entered.set_value();
                           released.wait();
                         },
                         text("dirName")),
                     lane_of_recording()));
  // The application's own entry, so its claim and lanes are tested as they are really set up; only
  // "hold" is made for this test.
  table.add(*command_table().find("merge_recordings"));
  Dispatcher d(state, handle, DispatcherOptions{.table = &table});
  auto names = [](const std::string& a, const std::string& b) {
    return R"({"dirNames":[")" + a + R"(",")" + b + R"("]})";
  };
  auto later = [&](std::string_view name, std::string args) {
    // A promise can only be moved, so it is held through a shared pointer that the answer callback
    // can copy; it lives until the outcome is delivered.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(d.invoke_handler(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); }));
    return answer;
  };
  auto held = later("hold", R"({"dirName":")" + name(0) + R"("})");
  // Without this wait the merge could reach the lane before "hold" and would not be made to wait.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto first = later("merge_recordings", names(name(0), "2026-01-01_10-00-00_Zoom"));

  std::optional<Outcome> second;
  // Neither recording is in the held lane, so only the claim can refuse this. The outcome is
  // captured by reference and checked straight after the call, which proves the refusal was given
  // on the calling thread.
  ASSERT_TRUE(d.invoke_handler("merge_recordings", names(name(1), name(2)), [&](Outcome o) { second = o; }));
  ASSERT_TRUE(second.has_value()) << "answered before the call returned";
  EXPECT_EQ(testing::rejection(*second), kMergeBusyText);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the first waits for its recording's turn";

  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The video part makes the first merge end in a refusal after its wait, so the check on the flag
  // below covers releasing the claim on an error as well.
  EXPECT_EQ(testing::rejection(first.get()),
            "2026-01-01_10-00-00_Zoom has screen video; merging video isn't supported yet");
  EXPECT_EQ(testing::resolved(held.get()), "null");
  EXPECT_FALSE(merge_in_progress().load());
  // The video text, rather than the busy text, shows that this merge got past the claim.
  EXPECT_EQ(testing::rejection(testing::call(d, "merge_recordings", names(name(1), "2026-01-01_10-00-00_Zoom"))),
            "2026-01-01_10-00-00_Zoom has screen video; merging video isn't supported yet")
      << "a merge after the first one is accepted";
}

TEST_F(MergeCommands, AFailedMergeReleasesTheClaimAndLeavesThePartsAsTheyWere) {
  gate->fail = true;
  auto failed = merge({name(0), name(1)});
  ASSERT_FALSE(failed);
  // Only the prefix is compared, as the rest comes from the audio error.
  EXPECT_TRUE(failed.error().starts_with("Audio processing failed: ")) << failed.error();
  EXPECT_FALSE(merge_in_progress().load());
  EXPECT_EQ(metadata(name(0)).merged_into, std::nullopt);
  // Nothing of the failed merge may stay under the final name, where the library would find it and
  // the retry below would run into it.
  EXPECT_FALSE(fs::exists(folder(name(0) + "_merged")));
  gate->fail = false;
  EXPECT_TRUE(merge({name(0), name(1)}));
}

TEST_F(MergeCommands, RefusalsComeFromTheChecksBeforeAnyFileWork) {
  EXPECT_EQ(merge({name(0)}).error(), "Select at least two recordings to merge");
  EXPECT_EQ(merge({name(0), "../outside"}).error(), "Invalid recording name: ../outside");
  EXPECT_EQ(merge({name(0), "missing"}).error(), "Recording not found: missing");
  // The list is the same as one that would merge; only the scripted running recording turns it
  // into a refusal.
  recording_now = name(1);
  EXPECT_EQ(merge({name(0), name(1)}).error(), name(1) + " is still recording");
  recording_now.reset();
  // Metadata that cannot be parsed refuses the merge with the folder's name in front, so the user
  // can tell which part is at fault.
  write_text(folder(name(2)) / kMetadataFile, "{ broken");
  auto broken = merge({name(0), name(2)});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(name(2) + ": ")) << broken.error();
  // One check after several refusals: had any of them kept the claim, the later ones would have
  // given the busy text instead of their own.
  EXPECT_FALSE(merge_in_progress().load());
  EXPECT_TRUE(queue->queued.empty());
}

// Whether a part has video is what its folder holds, as the library shows it: the flag is set
// only once a stop finished the video, and stays when the video is gone.
TEST_F(MergeCommands, APartHasVideoWhenItsFolderHoldsOneThatPlaysWhateverTheFlagSays) {
  const fs::path videos = kivo::testing::fixtures_dir() / "video";
  // Flagged, but its video never played: it is merged like any.
  (void)update_recording_metadata(folder(name(0)) / kMetadataFile, [](RecordingMetadata& m) { m.has_video = true; });
  write_text(folder(name(0)) / kVideoFile, "not a video");
  // Not flagged (the stop was cut short before it could), but it plays.
  fs::copy_file(videos / "plain.mp4", folder(name(1)) / kVideoFile);
  // The flagged part comes first in the list, yet the error names the second, the one whose file
  // plays.
  EXPECT_EQ(merge({name(0), name(1)}).error(), name(1) + " has screen video; merging video isn't supported yet");
  // A video still in its work file is yet to be finished.
  fs::copy_file(videos / "cut.mp4", folder(name(2)) / "_recording_video.mp4");
  EXPECT_EQ(merge({name(0), name(2)}).error(), name(2) + " is still being processed \u2014 try again in a moment");
  EXPECT_FALSE(fs::exists(folder(name(0) + "_merged")));
  // With the work file gone, the same pair merges, although the first part still carries its flag
  // and an unplayable video file.
  fs::remove(folder(name(2)) / "_recording_video.mp4");
  auto merged = merge({name(0), name(2)});
  ASSERT_TRUE(merged) << merged.error();
}

TEST_F(MergeCommands, TheSuggestionTakesVideoFromTheFolderAsTheMergeDoes) {
  const fs::path plays = kivo::testing::fixtures_dir() / "video" / "plain.mp4";
  const struct {
    const char* what;
    bool flagged;    // the earlier recording's stored flag
    bool plays;      // a video.mp4 that plays ...
    bool in_later;   // ... in the later recording rather than the earlier
    bool suggested;  // and then merged as suggested
  } cases[] = {
      {"flagged, but its video never played", true, false, false, true},
      {"not flagged, but its video plays", false, true, false, false},
      {"the later recording's video plays", false, true, true, false},
  };
  // The pairs start at minutes 100, 130 and 160, and each later recording two minutes after its
  // earlier one. That leaves a gap of 60 seconds within a pair and far more than the ten-minute
  // reach between pairs.
  int at = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A pair a minute apart, half an hour from any other recording.
    const std::string earlier = "earlier-" + std::to_string(at), later = "later-" + std::to_string(at);
    add_folder(root.path(), {.name = earlier, .minutes_after_t0 = at, .app = "Zoom", .files = {"audio.m4a"}});
    add_folder(root.path(), {.name = later, .minutes_after_t0 = at + 2, .app = "Zoom", .files = {"audio.m4a"}});
    at += 30;
    (void)update_recording_metadata(folder(earlier) / kMetadataFile,
                                    [&](RecordingMetadata& m) { m.has_video = c.flagged; });
    const fs::path video = folder(c.in_later ? later : earlier) / kVideoFile;
    if (c.plays) {
      fs::copy_file(plays, video);
    } else {
      write_text(video, "not a video");
    }
    auto s = get_merge_suggestion(state, later);
    ASSERT_EQ(s.has_value(), c.suggested) << (s ? s->previous_dir : "");
    if (!s) continue;
    EXPECT_EQ(s->previous_dir, earlier);
    // A suggestion that is offered must also be accepted by the merge, so the two cannot judge
    // video by different rules.
    auto merged = merge({earlier, later});
    EXPECT_TRUE(merged) << "the merge refuses its own suggestion: " << merged.error();
  }
}

// A link counts only while the folder it names exists. Here both parts point to a folder that is
// not there, and the new merge replaces the stale link with its own name.
TEST_F(MergeCommands, ALinkToAMergedRecordingDeletedByHandDoesNotBlockANewMerge) {
  for (int i : {0, 1}) {
    (void)update_recording_metadata(folder(name(i)) / kMetadataFile,
                                    [](RecordingMetadata& m) { m.merged_into = "deleted_merged"; });
  }
  auto merged = merge({name(0), name(1)});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(metadata(name(0)).merged_into, *merged);
}

TEST_F(MergeCommands, TheMergedRecordingIsQueuedOnlyWhenAnEngineIsReady) {
  queue->ready = false;
  auto unqueued = merge({name(0), name(1)});
  ASSERT_TRUE(unqueued);
  EXPECT_TRUE(queue->queued.empty());
  ASSERT_TRUE(unmerge_recording(state, *unqueued));

  queue->ready = true;
  auto merged = merge({name(0), name(1)});
  ASSERT_TRUE(merged);
  // Exactly one entry: the earlier merge, made while no engine was ready, was not queued later
  // when one became ready.
  EXPECT_EQ(queue->queued, std::vector<fs::path>{folder(*merged)});

  // Without a queue at all the merge still answers its name.
  state->queue_port.reset();
  ASSERT_TRUE(unmerge_recording(state, *merged));
  // The name is free again after the un-merge, so the same parts give the same folder name.
  EXPECT_EQ(merge({name(0), name(1)}), *merged);
}

TEST_F(MergeCommands, UnmergingSomethingThatIsNoMergeChangesNothing) {
  EXPECT_EQ(unmerge_recording(state, name(0)).error(), name(0) + " is not a merged recording");
  EXPECT_EQ(unmerge_recording(state, "missing").error(), "Recording not found: missing");
  EXPECT_TRUE(fs::exists(folder(name(0)) / kMetadataFile));
}

TEST_F(MergeCommands, TheSuggestionReachesTenMinutesAndStopsOnceDismissed) {
  // The last fixture recording ends at 09:21:00; this one starts 600 s later.
  add_folder(root.path(), {.name = "at-600", .minutes_after_t0 = 31, .app = "Zoom", .files = {"audio.m4a"}});

  auto s = get_merge_suggestion(state, "at-600");
  // The limit includes 600 seconds itself; the test below covers the first second past it.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->previous_dir, name(2));
  EXPECT_EQ(s->gap_seconds, 600.0);
  EXPECT_EQ(s->previous_created, "2026-01-01T09:20:00+00:00");
  EXPECT_EQ(s->previous_app, "Teams");

  // Asking about a missing recording gives no suggestion, while dismissing one is an error, as
  // shown further down.
  EXPECT_EQ(get_merge_suggestion(state, "missing"), std::nullopt);
  ASSERT_TRUE(dismiss_merge_suggestion(state, "at-600"));
  // The dismissal is stored in the metadata of the later recording, the one asked about, so it
  // lasts beyond this state.
  EXPECT_TRUE(metadata("at-600").merge_suggestion_dismissed);
  EXPECT_EQ(get_merge_suggestion(state, "at-600"), std::nullopt);
  EXPECT_EQ(dismiss_merge_suggestion(state, "missing").error(), "Recording not found: missing");
  EXPECT_EQ(dismiss_merge_suggestion(state, "a/b").error(), "Invalid recording name: a/b");
}

TEST_F(MergeCommands, TheSuggestionAt601SecondsIsNone) {
  auto m = kivo::testing::metadata_of({.name = "late", .app = "Zoom"});
  // The last fixture recording ends 21 * 60 = 1260 seconds after the base time, so a start at 1861
  // leaves a gap of 601. The metadata is written by hand here because add_folder is given whole
  // minutes.
  m.created = kivo::testing::kLibraryT0 + std::chrono::seconds(21 * 60 + 601);
  fs::create_directories(folder("late"));
  ASSERT_TRUE(save_recording_metadata(m, folder("late") / kMetadataFile));
  EXPECT_EQ(get_merge_suggestion(state, "late"), std::nullopt);
}

TEST_F(MergeCommands, TheSuggestionNeverOffersARecordingThePagesCannotOpen) {
  // Ended four minutes before "next" started: the nearest candidate, were its name usable.
  for (std::string unusable : {"Budget: Q3 suggestion", "a..b suggestion", "bad \xFF suggestion"}) {
    SCOPED_TRACE(unusable);
    auto m = kivo::testing::metadata_of({.name = unusable, .app = "Outside"});
    // Minute 23 lies between the start of the last fixture recording at 20 and that of "next" at
    // 25, so each of these would win if its name were allowed.
    m.created = kivo::testing::kLibraryT0 + std::chrono::minutes(23);
    fs::create_directories(folder(unusable));
    ASSERT_TRUE(save_recording_metadata(m, folder(unusable) / kMetadataFile));
  }
  add_folder(root.path(), {.name = "next", .minutes_after_t0 = 25, .app = "Zoom", .files = {"audio.m4a"}});
  auto s = get_merge_suggestion(state, "next");
  ASSERT_TRUE(s);
  // The search passes over the unusable names and goes on to the next candidate instead of giving
  // up.
  EXPECT_EQ(s->previous_dir, name(2));
}

TEST_F(MergeCommands, AMergeStagingFolderCannotBeMergedUnmergedOrDismissed) {
  // A staging folder left by a crashed merge, or one an un-merge is deleting.
  for (std::string staging : {name(0) + "_merged.tmp", name(1) + "_merged.removing.tmp"}) {
    SCOPED_TRACE(staging);
    add_folder(root.path(), {.name = staging, .minutes_after_t0 = 5, .app = "Teams", .files = {"audio.m4a"}});
    // The folder exists and has valid metadata, so the refusal rests on the name alone, and it
    // reads the same as for a missing recording.
    EXPECT_EQ(merge({name(2), staging}).error(), "Recording not found: " + staging);
    // Checked on disk too, since an error answer would not rule out that the metadata had already
    // been changed.
    EXPECT_EQ(metadata(staging).merged_into, std::nullopt);
    EXPECT_EQ(unmerge_recording(state, staging).error(), "Recording not found: " + staging);
    EXPECT_EQ(dismiss_merge_suggestion(state, staging).error(), "Recording not found: " + staging);
    EXPECT_FALSE(metadata(staging).merge_suggestion_dismissed);
  }
  EXPECT_TRUE(queue->queued.empty());
}

TEST_F(MergeCommands, TheDispatcherAnswersTheSuggestionRecordOrNull) {
  // Starts at minute 25, four minutes after the last fixture recording ends, which gives the 240.0
  // seconds below; the gap is written with its decimal even when it is whole.
  add_folder(root.path(), {.name = "next", .minutes_after_t0 = 25, .app = "Zoom", .files = {"audio.m4a"}});
  Dispatcher d(state, handle);
  EXPECT_EQ(testing::resolved(testing::call(d, "get_merge_suggestion", R"({"dirName":"next"})")),
            R"({"previous_dir":")" + name(2) +
                R"(","previous_created":"2026-01-01T09:20:00+00:00","previous_app":"Teams","gap_seconds":240.0})");
  // No suggestion is a resolved null, not a rejection, so the page need not treat it as an error.
  EXPECT_EQ(testing::resolved(testing::call(d, "get_merge_suggestion", R"({"dirName":"nope"})")), "null");
}

}  // namespace
}  // namespace kivo::commands
