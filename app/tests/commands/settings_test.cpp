// The settings commands against a real application data folder: save first, install after; the
// export follows the file; imports are read strictly; paths from a page only when our own
// dialog returned them.
#include "commands/settings.h"

#include <gtest/gtest.h>

#include "app.h"
#include "commands/call.h"
#include "commands/library_fixture.h"
#include "commands/services.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// Gives each test its own data folder, storage folder, state, queue and handle. Members are built
// in the order they are declared, and the state and the handle take paths from the two folders, so
// the folders have to stay declared above them.
class SettingsCommands : public ::testing::Test {
 protected:
  // The queue is attached in the body, once all members exist, so each refresh that a settings
  // change causes is recorded in queue->refreshed.
  SettingsCommands() { state->queue_port = queue; }
  // Starts from the current settings, so the storage folder stays the one in use. The overrides
  // are constants, which is why calling this again after such an update gives an equal record and
  // tests can compare against it.
  AppConfig changed() const {
    AppConfig c = state->settings.copy();
    c.whisper_model = "small";
    c.whisper_language = "de";
    c.transcription_engine = "whisper";
    c.speech_locale = "de-DE";
    c.auto_record = true;
    return c;
  }
  // Follows the original data folder. It does not move when a test points the handle at another
  // folder with set_app_data_dir.
  fs::path config_file() const { return data.path() / "config.json"; }
  std::string pretty(const AppConfig& c) const { return config_to_pretty(c).value(); }

  TempDir data;
  TempDir storage;
  std::shared_ptr<AppState> state = kivo::testing::state_on(storage.path());
  std::shared_ptr<kivo::testing::FakeQueuePort> queue = std::make_shared<kivo::testing::FakeQueuePort>();
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>(data.path());
};

TEST_F(SettingsCommands, AnUpdateIsSavedThenInstalledAndReachesTheQueue) {
  const AppConfig next = changed();
  ASSERT_TRUE(update_config(state, handle, next));
  EXPECT_EQ(state->settings.copy(), next);
  EXPECT_EQ(read_text(config_file()), pretty(next));
  // One update causes exactly one refresh, and it carries just the four values the queue works
  // with; auto_record changed as well but is not among them.
  ASSERT_EQ(queue->refreshed.size(), 1u);
  EXPECT_EQ(queue->refreshed[0], (QueueSettings{"small", "de", "whisper", "de-DE"}));
  EXPECT_EQ(get_config(state)->text, config_to_compact(next).value());
}

TEST_F(SettingsCommands, AFailedSaveChangesNothingInMemoryOrInTheQueue) {
  const AppConfig before = state->settings.copy();
  // A regular file stands where a folder is needed, so nothing can be created below it. This makes
  // the save fail with error 20 whatever rights the test runs with, which a read-only folder would
  // not do for root.
  write_text(data / "file", "x");
  handle->set_app_data_dir(data / "file" / "app");
  auto r = update_config(state, handle, changed());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The settings file config.json in " + (data / "file" / "app").string() +
                           " could not be written: Not a directory (os error 20). Make sure that folder can be "
                           "written to, then change the setting again.");
  EXPECT_EQ(state->settings.copy(), before);
  EXPECT_TRUE(queue->refreshed.empty());

  // The import fails with the very same text, so its save reports errors the way an update does,
  // and the refused record is not installed either.
  EXPECT_EQ(import_settings(state, handle, pretty(changed())).error(), r.error());
  EXPECT_EQ(state->settings.copy(), before);

  // With no data folder at all there is no path to name, so the error is a fixed text, and the
  // export needs the folder just as much as the update does.
  handle->set_app_data_dir(std::nullopt);
  EXPECT_EQ(update_config(state, handle, changed()).error(), kNoAppDataText);
  EXPECT_EQ(export_settings(handle).error(), kNoAppDataText);
  EXPECT_EQ(state->settings.copy(), before);
}

TEST_F(SettingsCommands, TheDesktopIsToldOfEverySavedChangeOfMeetingDetectionAndOfNothingElse) {
  AppConfig c = state->settings.copy();
  ASSERT_TRUE(c.detection_enabled);
  c.detection_enabled = false;
  ASSERT_TRUE(update_config(state, handle, c));
  // The record still has detection switched off from the step before, so this update changes the
  // model alone and must add no second notice.
  c.whisper_model = "small";
  ASSERT_TRUE(update_config(state, handle, c));
  EXPECT_EQ(handle->detection_changes(), std::vector<bool>{false});

  // Not saved, not told.
  write_text(data / "file", "x");
  handle->set_app_data_dir(data / "file" / "app");
  c.detection_enabled = true;
  EXPECT_FALSE(update_config(state, handle, c));
  handle->set_app_data_dir(data.path());
  // Memory still says false, because the failed update was not installed. The import is therefore
  // a real change from false to true and is told once. Had the failed update reached memory, this
  // notice would be missing.
  EXPECT_TRUE(import_settings(state, handle, pretty(c)));
  EXPECT_EQ(handle->detection_changes(), (std::vector<bool>{false, true}));
}

TEST_F(SettingsCommands, TheExportIsTheLastSavedFileOrTheDefaultsWhenItIsGone) {
  ASSERT_TRUE(update_config(state, handle, changed()));
  EXPECT_EQ(export_settings(handle), read_text(config_file()));
  // With the file gone the export falls back to the defaults and does not use the settings in
  // memory, which still hold the changed record.
  fs::remove(config_file());
  EXPECT_EQ(export_settings(handle), pretty(AppConfig{}));
  EXPECT_EQ(state->settings.copy(), changed()) << "memory keeps the record";
}

TEST_F(SettingsCommands, ImportsAreReadStrictlyAndTouchNothingWhenRefused) {
  ASSERT_TRUE(update_config(state, handle, changed()));
  const std::string saved = read_text(config_file());
  const std::string good = pretty(AppConfig{});
  struct Case {
    std::string text;
    std::string error;
  };
  // A missing field is refused instead of being filled with a default. The word not starts like
  // null and breaks at its second letter, hence column 2. A byte order mark is not skipped and
  // fails at column 1.
  const std::vector<Case> cases = {
      {"{}", "Invalid settings file: missing field `storage_dir` at line 1 column 2"},
      {"not json", "Invalid settings file: expected ident at line 1 column 2"},
      {"\xEF\xBB\xBF" + good, "Invalid settings file: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import_settings(state, handle, c.text).error(), c.error);
  }
  // The position at the end of this message depends on the length of the settings text, so just
  // the fixed beginning is compared.
  auto trailing = import_settings(state, handle, good + "\n x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().starts_with("Invalid settings file: trailing characters")) << trailing.error();
  EXPECT_TRUE(import_settings(state, handle, "\t" + good + " \r\n\t")) << "white space around the object is fine";

  // Only the accepted import changed anything.
  EXPECT_NE(saved, read_text(config_file()));
  // The file holds the plain pretty text without the white space that surrounded the import: what
  // gets saved is the parsed record written anew, not the text as it came in.
  EXPECT_EQ(read_text(config_file()), good);
  EXPECT_EQ(state->settings.copy(), AppConfig{});
  EXPECT_EQ(queue->refreshed.back(), queue_settings_of(AppConfig{}));
}

TEST_F(SettingsCommands, FilePathsAreTrustedOnlyWhenOurOwnDialogReturnedThem) {
  ASSERT_TRUE(update_config(state, handle, changed()));
  const fs::path out = storage / "settings.json";
  EXPECT_EQ(export_settings_to_file(handle, out.string()).error(),
            "Failed to write file: the path was not chosen in this application's file dialog");
  EXPECT_FALSE(fs::exists(out));
  // The file now holds valid settings, so the refusal that follows can come only from the check of
  // the path and not from reading or parsing.
  write_text(out, pretty(AppConfig{}));
  EXPECT_EQ(import_settings_from_file(state, handle, out.string()).error(),
            "Failed to read file: the path was not chosen in this application's file dialog");
  EXPECT_EQ(state->settings.copy(), changed());

  // Remembered once, the path serves both the export and the import below, so using it does not
  // use it up.
  handle->remember_dialog_path(out);
  ASSERT_TRUE(export_settings_to_file(handle, out.string()));
  EXPECT_EQ(read_text(out), read_text(config_file()));
  write_text(out, pretty(AppConfig{}));
  ASSERT_TRUE(import_settings_from_file(state, handle, out.string()));
  EXPECT_EQ(state->settings.copy(), AppConfig{});
}

TEST_F(SettingsCommands, FileErrorsCarryTheSystemText) {
  // The path is remembered first to get past the dialog check; otherwise that refusal would hide
  // the system error this test is about.
  const fs::path nowhere = storage / "no-such-folder" / "settings.json";
  handle->remember_dialog_path(nowhere);
  auto w = export_settings_to_file(handle, nowhere.string());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Failed to write file: No such file or directory")) << w.error();
  auto r = import_settings_from_file(state, handle, nowhere.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to read file: No such file or directory")) << r.error();

  const fs::path latin1 = storage / "latin1.json";
  // The byte E9 is an accented e in Latin-1, but followed by a quote it is not valid UTF-8. The
  // error speaks of reading, not of an invalid settings file, so the encoding is checked before
  // the parser sees the text.
  write_text(latin1, "{\"storage_dir\": \"caf\xE9\"}");
  handle->remember_dialog_path(latin1);
  EXPECT_EQ(import_settings_from_file(state, handle, latin1.string()).error(),
            "Failed to read file: stream did not contain valid UTF-8");
}

TEST_F(SettingsCommands, PickingTheStorageFolderSavesItOrCancelsWithoutAWrite) {
  // An empty reply stands for a cancelled dialog. That is a success without a folder, not an
  // error, so a page has nothing to report.
  handle->script_folder_reply(std::nullopt);
  EXPECT_EQ(pick_storage_folder(state, handle).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(config_file()));
  // The dialog opens at the storage folder in use at that moment.
  EXPECT_EQ(handle->dialog_starts(), std::vector<fs::path>{storage.path()});

  TempDir chosen;
  write_text(chosen / "keep.txt", "mine");
  handle->script_folder_reply(chosen.path());
  EXPECT_EQ(pick_storage_folder(state, handle).value(), chosen.path().string());
  EXPECT_EQ(state->settings.copy().storage_dir, chosen.path());
  // Read back from disk, to show that the choice was saved and not just changed in memory.
  EXPECT_EQ(load_config(data.path()).storage_dir, chosen.path());
  EXPECT_EQ(read_text(chosen / "keep.txt"), "mine");

  // A save that fails leaves the folder in memory as it was.
  write_text(data / "file", "x");
  handle->set_app_data_dir(data / "file" / "app");
  handle->script_folder_reply(storage.path());
  EXPECT_FALSE(pick_storage_folder(state, handle));
  EXPECT_EQ(state->settings.copy().storage_dir, chosen.path());
}

TEST_F(SettingsCommands, ThePagesAreToldOfEveryNewStorageFolderAndOfNothingElse) {
  // Collects the folders from the storage events so far, in the order they were sent. The payload
  // is the bare path as a string.
  auto told = [&] {
    std::vector<std::string> paths;
    for (const auto& e : handle->events_named(kStorageChangedEvent)) paths.push_back(e.payload.get<std::string>());
    return paths;
  };
  TempDir chosen, imported;
  handle->script_folder_reply(std::nullopt);
  ASSERT_TRUE(pick_storage_folder(state, handle));
  ASSERT_TRUE(update_config(state, handle, changed())) << "the same folder with other settings";
  EXPECT_EQ(told(), std::vector<std::string>{});

  handle->script_folder_reply(chosen.path());
  ASSERT_TRUE(pick_storage_folder(state, handle));
  // The same folder is chosen a second time. The command succeeds, but the path is equal to the
  // one in use, so the list below has one entry and not two.
  handle->script_folder_reply(chosen.path());
  ASSERT_TRUE(pick_storage_folder(state, handle)) << "chosen again: nothing new";
  EXPECT_EQ(told(), std::vector<std::string>{chosen.path().string()});

  // A whole record with another folder, from a page or from a file, moves the library as well.
  AppConfig back = state->settings.copy();
  back.storage_dir = storage.path();
  ASSERT_TRUE(update_config(state, handle, back));
  AppConfig other = back;
  other.storage_dir = imported.path();
  ASSERT_TRUE(import_settings(state, handle, pretty(other)));
  EXPECT_EQ(told(),
            (std::vector<std::string>{chosen.path().string(), storage.path().string(), imported.path().string()}));

  // A save that fails installs nothing and tells nothing.
  write_text(data / "file", "x");
  handle->set_app_data_dir(data / "file" / "app");
  // This folder differs from the imported one now in use, so a successful save would have been
  // told. The count staying at three shows that the notice depends on the save.
  handle->script_folder_reply(chosen.path());
  EXPECT_FALSE(pick_storage_folder(state, handle));
  EXPECT_EQ(told().size(), 3u);
}

TEST_F(SettingsCommands, TheDispatcherReadsTheWholeRecordForAnUpdate) {
  Dispatcher d(state, handle);
  const std::string record = config_to_compact(changed()).value();
  EXPECT_EQ(testing::resolved(testing::call(d, "update_config", R"({"config":)" + record + "}")), "null");
  EXPECT_EQ(testing::resolved(testing::call(d, "get_config")), record);
  // An empty record is refused with a message that names the missing field, and the check below
  // shows that the earlier update is still in force.
  EXPECT_EQ(testing::rejection(testing::call(d, "update_config", R"({"config":{}})")).find("storage_dir") !=
                std::string::npos,
            true);
  EXPECT_EQ(state->settings.copy(), changed());
}

}  // namespace
}  // namespace kivo::commands
