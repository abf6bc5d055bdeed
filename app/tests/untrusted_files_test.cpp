// The storage and data folders are open to other programs: a pipe, a folder or a link can stand
// where the application expects one of its files. Reading must neither wait on it nor take it
// for a file; writing must not go through a link to another file of the user's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "app.h"
#include "audio/buffer.h"
#include "audio/ffmpeg.h"
#include "commands/library.h"
#include "commands/live.h"
#include "commands/models.h"
#include "commands/settings.h"
#include "commands/summary.h"
#include "commands/transcript.h"
#include "config.h"
#include "live/feed.h"
#include "live/session.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"
#include "util/files.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

using testing::mode_of;
using testing::Victim;

// What stands in a recording folder in place of the file a reader wants.
enum class Intruder { Pipe, Folder, LinkToPipe };

// Needs the parent folder to exist and `at` to be free, since create_symlink fails on a taken
// name. The kinds differ in how they mislead a reader: opening a pipe for reading can block until
// a writer comes, a folder exists but holds no bytes to read, and the link is a link to lstat but
// a pipe to stat.
void plant(Intruder what, const fs::path& at) {
  switch (what) {
    case Intruder::Pipe:
      testing::make_fifo(at);
      break;
    case Intruder::Folder:
      fs::create_directory(at);
      break;
    case Intruder::LinkToPipe:
      // The pipe gets a fixed name beside the link, so release() can find it from the link's path
      // alone.
      testing::make_fifo(at.parent_path() / ".pipe");
      fs::create_symlink(at.parent_path() / ".pipe", at);
      break;
  }
}

// The way to let go of a reader still held by a pipe. Both names are tried whatever was planted,
// so release_fifo may also be given a folder or a name where nothing stands.
void release(const fs::path& at) {
  testing::release_fifo(at);
  testing::release_fifo(at.parent_path() / ".pipe");
}

// Crosses 6 readers with 3 intruders. A reader passes only if it comes back within 3 seconds and
// also reports failure; coming back with a value is as wrong as waiting.
TEST(UntrustedFiles, EveryReaderAnswersWithItsErrorWhenAPipeFolderOrLinkToAPipeStandsInPlaceOfItsFile) {
  struct Reader {
    // The name the intruder is planted under. It must be the one the row's call opens: with
    // another name the reader would fail just because its file is missing, and the row would prove
    // nothing.
    const char* file;
    // Whether the reader answered with its failure (or, for the settings, the defaults).
    std::function<bool(const fs::path& folder)> refused;
  };
  // load_config and save_live_transcript are given the folder and find the file name themselves,
  // so a change of that name in them has to be repeated here.
  const Reader readers[] = {
      {"metadata.json", [](const fs::path& f) { return !load_recording_metadata(f / "metadata.json"); }},
      {"config.json", [](const fs::path& f) { return load_config(f) == AppConfig{}; }},
      {"_recording_mic.wav", [](const fs::path& f) { return !audio::wav_duration(f / "_recording_mic.wav"); }},
      {"ggml-base.bin", [](const fs::path& f) { return !commands::check_ggml_model(f / "ggml-base.bin"); }},
      {"live.jsonl", [](const fs::path& f) { return !live::save_live_transcript(f); }},
      {"transcript.json",
       [](const fs::path& f) {
         // The command takes a storage root and a recording's name, so both are derived back from
         // the folder: for root/recordings/2025-12-01_10-00-00, two parents up is the root and the
         // last part is the name.
         AppConfig config;
         config.storage_dir = f.parent_path().parent_path();
         auto state = std::make_shared<AppState>(config);
         return !commands::get_transcript(state, f.filename().string());
       }},
  };
  for (Intruder what : {Intruder::Pipe, Intruder::Folder, Intruder::LinkToPipe}) {
    for (const auto& r : readers) {
      // A new root for each pair: the ".pipe" left by one link case would make the next make_fifo
      // meet a taken name.
      TempDir root;
      const fs::path folder = root / "recordings" / "2025-12-01_10-00-00";
      fs::create_directories(folder);
      plant(what, folder / r.file);
      // Set from inside the timed call, so it means something only once the ASSERT below has shown
      // that the call came back.
      bool refused = false;
      const bool answered = testing::returns_within(
          3s, [&] { refused = r.refused(folder); }, [&] { release(folder / r.file); });
      // Ends the whole test, not just this pair. The case number is the enum's value: 0 for the
      // pipe, 1 for the folder, 2 for the link.
      ASSERT_TRUE(answered) << r.file << " (case " << static_cast<int>(what) << ") was waited on";
      EXPECT_TRUE(refused) << r.file << " (case " << static_cast<int>(what) << ")";
    }
  }
}

// One good recording stands beside one whose record is a pipe. Both must be listed, the good one
// with what was saved in it.
TEST(UntrustedFiles, APipeNamedMetadataJsonInOneRecordingDoesNotHoldUpTheListing) {
  TempDir root;
  const fs::path recordings = root / "recordings";
  fs::create_directories(recordings / "2025-12-01_10-00-00");
  RecordingMetadata kept = new_recording_metadata();
  // Marks the record as read from disk, since a fresh record has no detected app.
  kept.detected_app = "Zoom";
  ASSERT_TRUE(save_recording_metadata(kept, recordings / "2025-12-01_10-00-00" / "metadata.json"));
  fs::create_directories(recordings / "2025-12-02_10-00-00");
  testing::make_fifo(recordings / "2025-12-02_10-00-00" / "metadata.json");

  // A default std::expected holds a value, here an empty list, so it is the size check below that
  // tells a real listing from one that assigned nothing.
  std::expected<std::vector<RecordingEntry>, IoError> listed;
  ASSERT_TRUE(testing::returns_within(
      3s, [&] { listed = scan_recordings(root.path()); },
      [&] { testing::release_fifo(recordings / "2025-12-02_10-00-00" / "metadata.json"); }));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Entries are told apart by folder name, so the test does not depend on the order of the
  // listing.
  for (const auto& entry : *listed) {
    if (entry.path.filename() == "2025-12-01_10-00-00") {
      EXPECT_EQ(entry.metadata.detected_app, std::optional<std::string>("Zoom"));
    } else {
      // The pipe's folder is listed as one whose record cannot be read: a fresh record.
      EXPECT_FALSE(entry.metadata.detected_app);
      EXPECT_FALSE(entry.metadata.duration_seconds);
    }
  }
  // The listing must not have put a record of its own in the pipe's place. symlink_status looks at
  // the name without opening it, so the check itself cannot block.
  EXPECT_EQ(fs::symlink_status(recordings / "2025-12-02_10-00-00" / "metadata.json").type(), fs::file_type::fifo);
}

// A storage root with one recording folder, and the commands' state over it.
struct Library {
  // The order of the members matters: `folder` is built from `root` and `name`, so both must be
  // declared before it.
  TempDir root;
  std::string name = "2025-12-01_10-00-00";
  fs::path folder = root / "recordings" / name;
  std::shared_ptr<AppState> state;
  Library() {
    fs::create_directories(folder);
    AppConfig config;
    // The storage root is the folder above "recordings", so a command given `name` arrives at
    // `folder`.
    config.storage_dir = root.path();
    state = std::make_shared<AppState>(config);
  }
};

// Turns both outcomes into one string, so a single EXPECT_EQ covers them: an unexpected success
// shows up as "answered" against the expected error text. The value is not touched, so T may be
// void.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("answered") : r.error();
}

// A complete transcript whose one speaker is the "Remote" that the rename below asks for, so the
// rename has something to change.
constexpr const char* kTranscript =
    R"({"segments":[{"start":0.0,"end":1.0,"text":"hi","speaker":"Remote"}],"language":"en","model":"base"})";
// One item, not done, at index 0: the toggle below sets exactly this one to done.
constexpr const char* kActions = R"({"items":[{"done":false,"text":"Send the notes"}],"model":"m","version":1})";

// Each row compares the whole error text, not just the fact of failure. A reader that took in the
// file and then failed to parse it would give another text and fail the test.
TEST(UntrustedFiles, AFileLargerThanAnyOfItsKindIsRefusedWithATextNamingIt) {
  struct Reader {
    const char* file;
    // Used twice: its max_bytes sets the size of the planted file, and the expected text is built
    // from it.
    files::WholeFile kind;
    const char* prefix;  // what the command puts before the reading's text
    std::function<std::string(Library&)> call;
  };
  // A file appears once for each command that reads it, as the prefix belongs to the command:
  // get_transcript passes the text on bare, while rename_speaker and generate_summary put their
  // own words before it.
  const Reader readers[] = {
      {"transcript.json", files::kTranscriptKind, "",
       [](Library& l) { return error_of(commands::get_transcript(l.state, l.name)); }},
      {"transcript.json", files::kTranscriptKind, "Failed to read transcript: ",
       [](Library& l) { return error_of(commands::rename_speaker(l.name, "Remote", "Ann", l.state)); }},
      {"transcript.json", files::kTranscriptKind, "Failed to read transcript: ",
       [](Library& l) { return error_of(commands::generate_summary(l.state, nullptr, l.name)); }},
      {"summary.txt", files::kSummaryKind,
       "Failed to read summary: ", [](Library& l) { return error_of(commands::get_summary(l.state, l.name)); }},
      {"actions.json", files::kActionsKind,
       "Failed to read actions: ", [](Library& l) { return error_of(commands::get_action_items(l.state, l.name)); }},
      {"actions.json", files::kActionsKind, "Failed to read actions: ",
       [](Library& l) { return error_of(commands::toggle_action_item(l.state, l.name, 0, true)); }},
      {"live.jsonl", files::kLiveLinesKind, "",
       [](Library& l) { return error_of(commands::get_live_transcript(l.state, l.name)); }},
      {"live.jsonl", files::kLiveLinesKind, "",
       [](Library& l) { return error_of(live::save_live_transcript(l.folder)); }},
      {"live-steer.jsonl", files::kLiveSuggestionsKind, "",
       [](Library& l) { return error_of(commands::get_live_steer(l.state, l.name)); }},
      {"imported.json", files::kSettingsKind, "Failed to read file: ",
       [](Library& l) {
         // The path is remembered as a dialog's choice before the import is asked for it. Both
         // lines must build the path under which the loop places the file.
         auto app = std::make_shared<testing::FakeAppHandle>(l.root / "data");
         app->remember_dialog_path(l.folder / "imported.json");
         return error_of(commands::import_settings_from_file(l.state, app, (l.folder / "imported.json").string()));
       }},
  };
  for (const auto& r : readers) {
    Library library;
    const fs::path file = library.folder / r.file;
    // One byte over the limit, so a check that is off by one lets the file through and fails here.
    // The file is sparse: it has the length without filling the disk.
    const std::uint64_t size = r.kind.max_bytes + 1;
    testing::make_sparse_file(file, size);
    EXPECT_EQ(r.call(library), r.prefix + files::too_large_text(file, size, r.kind)) << r.file << " " << r.prefix;
  }
}

TEST(UntrustedFiles, TooLargeSettingsOrMetadataAreTakenAsUnreadable) {
  Library library;
  // The settings lie in the storage root itself, not in a recording's folder.
  testing::make_sparse_file(library.root / "config.json", files::kSettingsKind.max_bytes + 1);
  EXPECT_EQ(load_config(library.root.path()), AppConfig{});

  testing::make_sparse_file(library.folder / "metadata.json", files::kMetadataKind.max_bytes + 1);
  auto loaded = load_recording_metadata(library.folder / "metadata.json");
  ASSERT_FALSE(loaded);
  // The kind separates a refusal from other failures, such as a parse error on the file's
  // contents.
  EXPECT_EQ(loaded.error().kind, IoErrorKind::Refused);
  // The same file that fails a direct load does not fail the command: it answers with a record
  // that has no detected app.
  auto detail = commands::get_recording(library.state, library.name);
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_FALSE(detail->detected_app);
}

TEST(UntrustedFiles, AMetadataFileFarTooLargeInOneFolderLeavesTheOthersListedAsTheyAre) {
  Library library;
  const fs::path recordings = library.root / "recordings";
  // The names fall a day before and a day after the library's own 2025-12-01, so in order of name
  // the bad folder has a good neighbour on both sides.
  for (const char* name : {"2025-11-30_10-00-00", "2025-12-02_10-00-00"}) {
    fs::create_directories(recordings / name);
    RecordingMetadata m = new_recording_metadata();
    // Each app name carries its folder's name, so a record attached to the wrong folder is
    // noticed.
    m.detected_app = std::string("Zoom ") + name;
    ASSERT_TRUE(save_recording_metadata(m, recordings / name / "metadata.json"));
  }
  // 4 << 30 is 4294967296 bytes, 4 GiB. The 64-bit type is needed because the shift overflows an
  // int, and a size cut to 32 bits would come out as 0 and look small.
  testing::make_sparse_file(library.folder / "metadata.json", std::uint64_t{4} << 30);

  auto page = commands::list_recordings_in(library.root.path(), std::nullopt, 0, 30);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->total, 3u);
  for (const auto& item : page->items) {
    if (item.dir_name == library.name) {
      // Listed like a folder whose record cannot be read: a fresh record.
      EXPECT_FALSE(item.detected_app);
    } else {
      EXPECT_EQ(item.detected_app, "Zoom " + item.dir_name);
    }
  }
}

TEST(UntrustedFiles, EveryReadOfARecordingsFileRefusesALinkToAFileElsewhere) {
  struct Reader {
    const char* file;
    const char* prefix;
    std::function<std::string(Library&)> call;
  };
  const Reader readers[] = {
      {"metadata.json", "",
       [](Library& l) {
         auto m = load_recording_metadata(l.folder / "metadata.json");
         return m ? std::string("answered") : m.error().to_string();
       }},
      {"transcript.json", "", [](Library& l) { return error_of(commands::get_transcript(l.state, l.name)); }},
      {"summary.txt",
       "Failed to read summary: ", [](Library& l) { return error_of(commands::get_summary(l.state, l.name)); }},
      {"actions.json",
       "Failed to read actions: ", [](Library& l) { return error_of(commands::get_action_items(l.state, l.name)); }},
      {"live.jsonl", "", [](Library& l) { return error_of(commands::get_live_transcript(l.state, l.name)); }},
      {"live.jsonl", "", [](Library& l) { return error_of(live::save_live_transcript(l.folder)); }},
      {"live-steer.jsonl", "", [](Library& l) { return error_of(commands::get_live_steer(l.state, l.name)); }},
  };
  for (const auto& r : readers) {
    // A new victim for each row, so a change to it can be blamed on that row's call.
    Victim victim;
    Library library;
    fs::create_symlink(victim.file, library.folder / r.file);
    // The text names the link in the recording's folder, not the file it points to.
    EXPECT_EQ(r.call(library), r.prefix + files::link_refused_text(library.folder / r.file)) << r.file;
    victim.expect_untouched();
  }
}

// Another program's file, in a form the commands would take: read through a link, its content
// would be shown as the recording's and rewritten into the folder.
TEST(UntrustedFiles, RenameSpeakerAndToggleActionItemCopyNothingOfALinkedFileIntoTheFolder) {
  struct Change {
    const char* file;
    const char* content;
    const char* prefix;
    std::function<std::string(Library&)> call;
  };
  const Change changes[] = {
      {"transcript.json", kTranscript, "Failed to read transcript: ",
       [](Library& l) { return error_of(commands::rename_speaker(l.name, "Remote", "Ann", l.state)); }},
      {"actions.json", kActions, "Failed to read actions: ",
       [](Library& l) { return error_of(commands::toggle_action_item(l.state, l.name, 0, true)); }},
  };
  for (const auto& c : changes) {
    Library library;
    TempDir elsewhere;
    const fs::path theirs = elsewhere / "theirs.json";
    // The content is valid for the command, so the link is the only reason left to refuse it.
    testing::write_text(theirs, c.content);
    const fs::path planted = library.folder / c.file;
    fs::create_symlink(theirs, planted);

    EXPECT_EQ(c.call(library), c.prefix + files::link_refused_text(planted)) << c.file;
    // A save that renames a new file over the link would leave their file as it was, and the
    // content check below would miss it. Only the type of the name shows that.
    EXPECT_EQ(fs::symlink_status(planted).type(), fs::file_type::symlink) << c.file;
    // Asking through symlink_status also counts a dangling link as present, which fs::exists on
    // the path would report as missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(library.folder / "transcript.txt"))) << c.file;
    EXPECT_EQ(testing::read_text(theirs), c.content) << c.file;
    // The same content as a file of the folder's own is changed as ever.
    fs::remove(planted);
    // fs::remove took away the link and not its target, so this makes a new file. It is the
    // control: the call must now succeed, which shows that the content was not what was refused.
    testing::write_text(planted, c.content);
    EXPECT_EQ(c.call(library), "answered") << c.file;
  }
}

TEST(UntrustedFiles, ALinkInPlaceOfTheLiveFeedIsNotWrittenThrough) {
  Victim victim;
  TempDir storage;
  fs::create_symlink(victim.file, storage / "live-current.jsonl");
  auto feed = live::start_live_feed(storage.path(), "2025-12-01_10-00-00");
  ASSERT_FALSE(feed);
  // 40 is ELOOP on Linux, the answer of open() with O_NOFOLLOW when the last part of the path is a
  // link.
  EXPECT_EQ(feed.error(), "create " + (storage / "live-current.jsonl").string() +
                              ": Too many levels of symbolic links (os error 40)");
  victim.expect_untouched();
  // The failed start leaves the link in place; it does not clear the name for itself.
  EXPECT_TRUE(fs::is_symlink(storage / "live-current.jsonl"));
}

TEST(UntrustedFiles, ALinkInPlaceOfTheLiveTranscriptOrAWorkWavIsNotWrittenThrough) {
  Victim victim;
  TempDir folder;
  fs::create_symlink(victim.file, folder / "live.jsonl");
  {
    // The inner block ends the appender before the victim is looked at, so text held back until
    // closing would be noticed too.
    auto appender = live::LiveJsonlAppender::open(folder.path());
    ASSERT_TRUE(appender);
    // Opening succeeds although nothing can be written: the caller learns of it from writing(),
    // not from the result of open(). The append below must then be harmless.
    EXPECT_FALSE(appender->writing());
    live::LiveSegment final_phrase;
    final_phrase.kind = "final";
    final_phrase.stream = "you";
    final_phrase.text = "hello";
    appender->append(final_phrase);
  }
  victim.expect_untouched();

  // The WAV file is made under a name of its own first; a link there is refused.
  fs::create_symlink(victim.file, folder / "._recording_mic.wav.new");
  auto wav = audio::WavWriter::create(folder / "_recording_mic.wav", 48000, 2);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error().to_string(), "Too many levels of symbolic links (os error 40)");
  victim.expect_untouched();
  // The refusal must leave nothing under the final name either, not even an empty file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "_recording_mic.wav")));
}

TEST(UntrustedFiles, AnEncodeDoesNotWriteThroughALinkAtItsOutputNames) {
  Victim victim;
  TempDir folder;
  ASSERT_TRUE(testing::generate_audio("sine=frequency=440:sample_rate=48000", 0.5, folder / "in.wav"));
  // The links stand at different stages: the M4A's at the partial name used on the way to the
  // output, the WAV's at the final name. Unlike the live files above, both calls must succeed in
  // spite of them.
  fs::create_symlink(victim.file, audio::partial_output_path(folder / "audio_mic.m4a"));
  fs::create_symlink(victim.file, folder / "_whisper_mic.wav");
  const auto ffmpeg = testing::system_ffmpeg();
  auto encoded = audio::encode_m4a(folder / "in.wav", folder / "audio_mic.m4a", ffmpeg);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  auto resampled = audio::resample_16k_mono(folder / "in.wav", folder / "_whisper_mic.wav", ffmpeg);
  ASSERT_TRUE(resampled) << resampled.error().to_string();
  victim.expect_untouched();
  EXPECT_EQ(fs::symlink_status(folder / "audio_mic.m4a").type(), fs::file_type::regular);
  // A link stood at this very name, so a regular file here means it was replaced and not followed.
  EXPECT_EQ(fs::symlink_status(folder / "_whisper_mic.wav").type(), fs::file_type::regular);
  // The input lasts 0.5 seconds. The bound leaves room for rounding by the encoder while still
  // ruling out an empty or cut file.
  EXPECT_GT(testing::probe_duration(folder / "audio_mic.m4a"), 0.4);
}

}  // namespace
}  // namespace kivo
