// The library list answers from records kept between listings. Whatever changed since the last
// listing, the answer must be the one a listing that reads every file gives: at once for this
// process's own changes and for folders that appear, vanish or are renamed, within the index's
// bound for files changed by hand.
#include <gtest/gtest.h>

#include <functional>

#include "commands/answer.h"
#include "commands/library.h"
#include "commands/library_fixture.h"
#include "storage/merging.h"
#include "storage/recording_index.h"
#include "storage/transcript.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::add_folder;
using kivo::testing::metadata_of;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// Audio work that writes small files.
struct FileAudio final : AudioOps {
  std::expected<void, audio::AudioError> concat(const std::vector<fs::path>&, const fs::path& out) override {
    write_text(out, "joined");
    return {};
  }
  std::expected<void, audio::AudioError> silence(double, const fs::path& out) override {
    write_text(out, "silence");
    return {};
  }
  std::expected<void, audio::AudioError> mix(const fs::path&, const fs::path&, const fs::path& out) override {
    write_text(out, "mixed");
    return {};
  }
  // The same length for any file, so a merge can be worked out without real audio.
  std::expected<double, audio::AudioError> duration(const fs::path&) override { return 60.0; }
};

// A small library on disk, with the process's index on a clock the test moves.
struct Library {
  // The index is shared by the whole process, so records left by an earlier test are dropped
  // before the folders are made. The clock lambda holds this, so a Library has to stay where it
  // was built, and tests move time by changing now. Of the eight folders, six stand on their own,
  // and the last two are parts of a merged one.
  Library() {
    recording_index().forget_all();
    recording_index().set_clock([this] { return now; });
    add_folder(root.path(), {.name = "a-teams", .minutes_after_t0 = 0, .app = "Teams", .files = {"audio.m4a"}});
    add_folder(root.path(), {.name = "b-teams", .minutes_after_t0 = 10, .app = "Teams", .files = {"audio.m4a"}});
    add_folder(root.path(), {.name = "c-zoom", .minutes_after_t0 = 20, .app = "Zoom", .files = {"audio.m4a"}});
    add_folder(root.path(), {.name = "d-zoom", .minutes_after_t0 = 30, .app = "Zoom", .files = {"audio.m4a"}});
    add_folder(root.path(),
               {.name = "e-meet", .minutes_after_t0 = 40, .app = "Meet", .event_title = "Planning", .files = {}});
    // Merged recording and parts name each other: this one lists g-teams and h-teams, and both
    // point back through merged_into. The cases that delete it, undo it or cut one link depend on
    // both directions being there.
    add_folder(root.path(), {.name = "f-teams_merged",
                             .minutes_after_t0 = 50,
                             .app = "Teams",
                             .merged_from = {"g-teams", "h-teams"},
                             .files = {"audio.m4a", "transcript.json"}});
    add_folder(root.path(),
               {.name = "g-teams", .minutes_after_t0 = 60, .app = "Teams", .merged_into = "f-teams_merged"});
    add_folder(root.path(),
               {.name = "h-teams", .minutes_after_t0 = 70, .app = "Teams", .merged_into = "f-teams_merged"});
  }
  ~Library() {
    // The real clock goes back first, since the installed one reads a member of the object being
    // destroyed.
    recording_index().set_clock(&time::now_utc);
    recording_index().forget_all();
  }

  // Every query a case is judged by: the first page, small pages, searches.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    // The queries are chosen so that a stale record shows somewhere: an offset into the list, an
    // app name, a page smaller than its two hits, and "plan", which at first occurs only in the
    // event title of e-meet.
    for (const auto& [query, offset, limit] : std::vector<std::tuple<std::optional<std::string>, int, int>>{
             {std::nullopt, 0, 30}, {std::nullopt, 1, 2}, {"teams", 0, 30}, {"zoom", 0, 1}, {"plan", 0, 30}}) {
      auto page = list_recordings_in(root.path(), query, offset, limit);
      // A failed listing becomes text too, so it is compared like any answer and cannot pass
      // unnoticed.
      out.push_back(page ? answer_text(*page) : "error: " + page.error());
    }
    return out;
  }
  // What a listing that reads every file answers.
  std::vector<std::string> answers_read_anew() {
    // With nothing kept, the next listing has to go to the files. This drops the records for the
    // whole process, so answers meant to come from the kept records must be taken before it.
    recording_index().forget_all();
    return answers();
  }
  fs::path folder(const std::string& name) { return root / kRecordingsDir / name; }
  void edit(const std::string& name, const std::function<void(RecordingMetadata&)>& change) {
    // Goes through the storage code of this process, so the index has to show the change in the
    // very next listing, without the clock moving.
    ASSERT_TRUE(update_recording_metadata(folder(name) / kMetadataFile, change));
  }
  // A file written by something else than this process's storage code.
  void write_by_hand(const std::string& name, const std::function<void(RecordingMetadata&)>& change) {
    auto m = load_recording_metadata(folder(name) / kMetadataFile);
    ASSERT_TRUE(m);
    change(*m);
    // Writes the text straight to the file, past the storage code that edit uses, so the index can
    // learn of the change only by looking at the file.
    write_text(folder(name) / kMetadataFile, *metadata_to_text(*m));
  }

  TempDir root;
  // Ahead of the files' times, so the records of files written by the test are kept.
  time::Instant now = time::now_utc() + std::chrono::seconds{10};
};

// Each case starts from a fresh library, lists it, applies one change and lists it again. That
// last answer is compared with one made after the index has forgotten everything, so no expected
// text has to be kept by hand for each case.
TEST(LibraryIndex, EveryChangeIsInTheNextAnswerAsIfEveryFileWereReadAgain) {
  struct Case {
    const char* change;
    std::function<void(Library&)> apply;
    bool by_hand = false;  // seen once the bound for outside changes has passed
  };
  const std::vector<Case> cases = {
      {"a recording starts",
       [](Library& t) {
         add_folder(t.root.path(),
                    {.name = "i-teams", .minutes_after_t0 = 80, .duration = std::nullopt, .app = "Teams"});
       }},
      {"a recording stops and its length is written",
       [](Library& t) { t.edit("d-zoom", [](RecordingMetadata& m) { m.duration_seconds = 4242.5; }); }},
      {"a finished video is put in place",
       [](Library& t) {
         // The video arrives without a change to the metadata file, so looking only at the record
         // would miss it.
         fs::copy_file(kivo::testing::fixtures_dir() / "video" / "plain.mp4", t.folder("c-zoom") / kVideoFile);
       }},
      {"a transcript is written",
       [](Library& t) { write_text(t.folder("c-zoom") / transcription::kTranscriptJsonFile, "{}"); }},
      {"a transcript is deleted",
       [](Library& t) { fs::remove(t.folder("f-teams_merged") / transcription::kTranscriptJsonFile); }},
      {"a calendar event is matched",
       [](Library& t) {
         t.edit("a-teams", [](RecordingMetadata& m) {
           m.calendar_match = CalendarMatch{"Planning review", std::nullopt, std::nullopt};
         });
       }},
      {"a folder is renamed", [](Library& t) { fs::rename(t.folder("c-zoom"), t.folder("c-zoom-renamed")); }},
      {"two folders swap names",
       [](Library& t) {
         // A swap leaves the same set of folder names as before; only what lies behind two of them
         // differs. An index that compared names alone would answer as if nothing had happened.
         fs::rename(t.folder("c-zoom"), t.folder("swap"));
         fs::rename(t.folder("e-meet"), t.folder("c-zoom"));
         fs::rename(t.folder("swap"), t.folder("e-meet"));
       }},
      {"a recording is deleted", [](Library& t) { fs::remove_all(t.folder("d-zoom")); }},
      {"the merged recording is deleted, its parts come back",
       [](Library& t) { fs::remove_all(t.folder("f-teams_merged")); }},
      {"two recordings are merged",
       [](Library& t) {
         // The plan is made from the records as they are on disk, then carried out with the fake
         // audio work. The merge adds a folder and also alters how its two parts are listed, so
         // several records change at once.
         std::vector<ChosenRecording> chosen;
         for (const char* n : {"c-zoom", "d-zoom"}) {
           chosen.push_back({n, *load_recording_metadata(t.folder(n) / kMetadataFile)});
         }
         auto plan = plan_merge(chosen, std::nullopt);
         ASSERT_TRUE(plan);
         FileAudio ops;
         ASSERT_TRUE(merge_into_new_recording(t.root.path(), *plan, ops));
       }},
      {"a merge is undone", [](Library& t) { ASSERT_TRUE(unmerge_recording_files(t.root.path(), "f-teams_merged")); }},
      {"a folder is made again under a deleted one's name",
       [](Library& t) {
         // The listing between removal and creation lets the index see that the folder is gone.
         // The new record must then be used, not the one once kept under that name.
         fs::remove_all(t.folder("c-zoom"));
         (void)t.answers();
         add_folder(t.root.path(), {.name = "c-zoom", .minutes_after_t0 = 5, .app = "Webex"});
       }},
      {"a folder is replaced by hand under the same name",
       [](Library& t) {
         // Unlike the case before, no listing happens in between, and the new metadata is written
         // past the storage code. The name is the same throughout, so the change is required to
         // show only after the bound.
         fs::remove_all(t.folder("c-zoom"));
         fs::create_directories(t.folder("c-zoom"));
         auto m = metadata_of({.name = "c-zoom", .minutes_after_t0 = 95, .app = "Webex"});
         write_text(t.folder("c-zoom") / kMetadataFile, *metadata_to_text(m));
       },
       true},
      {"a record is edited by hand",
       [](Library& t) { t.write_by_hand("b-teams", [](RecordingMetadata& m) { m.detected_app = "Zoom"; }); }, true},
      {"a part's link is removed by hand",
       [](Library& t) { t.write_by_hand("g-teams", [](RecordingMetadata& m) { m.merged_into.reset(); }); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    Library t;
    const auto before = t.answers();
    // The counter is taken after the first listing has filled the index, so an unchanged count
    // proves that the second was answered from kept records. Without this check the cases could
    // pass with an index that keeps nothing.
    const auto reads = recording_index().reads();
    ASSERT_EQ(t.answers(), before);
    ASSERT_EQ(recording_index().reads(), reads) << "the second listing reads nothing";
    c.apply(t);
    // Moves the test's clock, not real time, so the cases for outside changes need no sleeping.
    if (c.by_hand) t.now += kOutsideChangeBound;
    const auto after = t.answers();
    const auto expected = t.answers_read_anew();
    // Guards the case itself: if the change did not alter the answer, a stale index would pass the
    // comparison below.
    EXPECT_NE(expected, before) << "the case changes the answer";
    EXPECT_EQ(after, expected);
  }
}

// Counts file reads instead of comparing answers. An unchanged library costs none, and one edit
// through the storage code costs exactly one, though the library has eight folders and answers()
// lists five times.
TEST(LibraryIndex, KeptRecordsAreNotReadAgainAndAnOwnWriteReadsOnlyItsFolder) {
  Library t;
  (void)t.answers();
  const auto reads = recording_index().reads();
  (void)t.answers();
  EXPECT_EQ(recording_index().reads(), reads);
  t.edit("c-zoom", [](RecordingMetadata& m) { m.duration_seconds = 1.0; });
  (void)t.answers();
  EXPECT_EQ(recording_index().reads(), reads + 1);
  // Past the bound every stamp is looked at once; unchanged files are still not read.
  t.now += kOutsideChangeBound;
  (void)t.answers();
  // Still the one read from the edit: passing the bound leads to a look at the stamps, and those
  // have not changed.
  EXPECT_EQ(recording_index().reads(), reads + 1);
}

TEST(LibraryIndex, AFileChangedWithinTheUnsettledWindowIsReadAgainAtEveryListing) {
  Library t;
  (void)t.answers();
  // The change is made while the index still holds the old record of b-teams, so a wrong answer
  // would show Teams for it.
  t.write_by_hand("b-teams", [](RecordingMetadata& m) { m.detected_app = "Zoom"; });
  // Back to the files' own time: every stamp is checked, and the changed file is too new to keep.
  t.now = time::now_utc();
  const auto expected = t.answers();
  const auto reads = recording_index().reads();
  EXPECT_EQ(t.answers(), expected);
  // Only growth is asked for, not an exact number, because the other folders were written moments
  // ago as well and may also be too new to keep.
  EXPECT_GT(recording_index().reads(), reads) << "read again, not taken from what was kept before the change";
  EXPECT_EQ(expected, t.answers_read_anew());
  auto zoom = list_recordings_in(t.root.path(), "zoom", 0, 30);
  ASSERT_TRUE(zoom);
  // The two Zoom recordings of the library and b-teams, which now says Zoom.
  EXPECT_EQ(zoom->total, 3u);
}

TEST(LibraryIndex, TheFullScanSeesAHandEditAtOnce) {
  Library t;
  (void)t.answers();
  t.write_by_hand("b-teams", [](RecordingMetadata& m) { m.detected_app = "Zoom"; });
  // The clock is not moved here, so the full scan must look at the files itself and may not rely
  // on the bound for outside changes.
  auto all = scan_recordings(t.root.path());
  ASSERT_TRUE(all);
  auto b = std::find_if(all->begin(), all->end(), [](const auto& e) { return e.path.filename() == "b-teams"; });
  ASSERT_NE(b, all->end());
  EXPECT_EQ(b->metadata.detected_app, "Zoom");
  // And the list, which that scan brought up to date.
  auto page = list_recordings_in(t.root.path(), "zoom", 0, 30);
  ASSERT_TRUE(page);
  // Three hits, c-zoom, d-zoom and the edited b-teams, again without the clock having moved.
  EXPECT_EQ(page->total, 3u);
}

TEST(LibraryIndex, ALargeLibraryReadSideBySideIsListedInOrderAndItsChangesAreSeen) {
  Library t;
  for (int i = 0; i < 400; ++i) {
    // Each folder is one minute younger than the one before, so the expected order is known, and
    // an app name found nowhere else in the library lets the search pick out just these.
    add_folder(t.root.path(), {.name = "bulk-" + std::to_string(i), .minutes_after_t0 = 1000 + i, .app = "Webex"});
  }
  // Writing them can take seconds on a slow build: the clock moves ahead of the last one again.
  t.now = time::now_utc() + std::chrono::seconds{10};
  recording_index().forget_all();
  const auto reads = recording_index().reads();
  auto page = list_recordings_in(t.root.path(), "webex", 0, 400);
  ASSERT_TRUE(page);
  // 400 new folders and the eight of the library: the parts hidden behind the merged recording are
  // read as well, and so are folders that do not match the search.
  EXPECT_EQ(recording_index().reads(), reads + 408);
  ASSERT_EQ(page->total, 400u);
  // Newest first, whatever order the reads finished in: index 0 is bulk-399 and index 399 is
  // bulk-0.
  for (int i = 0; i < 400; ++i) EXPECT_EQ(page->items[i].dir_name, "bulk-" + std::to_string(399 - i));

  t.write_by_hand("bulk-7", [](RecordingMetadata& m) { m.detected_app = "Zoom"; });
  t.now += kOutsideChangeBound;
  page = list_recordings_in(t.root.path(), "webex", 0, 400);
  ASSERT_TRUE(page);
  // bulk-7 now says Zoom and drops out of the search, which leaves 399 of the 400.
  EXPECT_EQ(page->total, 399u);
  // The 408 reads of the first listing and one for bulk-7.
  EXPECT_EQ(recording_index().reads(), reads + 409) << "only the changed file is read again";
}

}  // namespace
}  // namespace kivo::commands
