// The recording application handle other tests build on.
#include "support/fake_app_handle.h"

#include <gtest/gtest.h>

#include <thread>

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Two replies are scripted but three dialogs are opened: the first gets the folder, the second the
// scripted cancel, and the third finds the script used up. The start folder of each call is noted
// even when the dialog is cancelled.
TEST(FakeAppHandle, FolderDialogsAnswerFromTheScriptAndOnlyTheirAnswersAreTrusted) {
  FakeAppHandle app;
  app.script_folder_reply(fs::path("/home/ann/Recordings"));
  app.script_folder_reply(std::nullopt);
  // Scripting a reply is not enough. The path counts as returned only after pick_folder has handed
  // it out, so this check has to come before the first dialog.
  EXPECT_FALSE(app.dialog_returned("/home/ann/Recordings"));
  EXPECT_EQ(app.pick_folder("/home/ann/Kivo"), fs::path("/home/ann/Recordings"));
  EXPECT_EQ(app.pick_folder("/home/ann/Recordings"), std::nullopt);
  EXPECT_EQ(app.pick_folder("/"), std::nullopt) << "an empty script cancels";
  EXPECT_TRUE(app.dialog_returned("/home/ann/Recordings"));
  EXPECT_FALSE(app.dialog_returned("/etc"));
  EXPECT_EQ(app.dialog_starts(), (std::vector<fs::path>{"/home/ann/Kivo", "/home/ann/Recordings", "/"}));
}

TEST(FakeAppHandle, RecordsWhatWasOpenedAndShownAndFailsWhenScripted) {
  FakeAppHandle app("/data/com.kivo.recorder");
  EXPECT_EQ(app.app_data_dir(), fs::path("/data/com.kivo.recorder"));
  EXPECT_TRUE(app.open_path("/home/ann/Kivo/recordings/a"));
  EXPECT_TRUE(app.open_url("HTTPS://example.com/help"));
  EXPECT_TRUE(app.open_url("mailto:ann@example.com"));
  // Refused links leave no trace: opened_urls below holds just the two accepted ones, with the
  // upper-case scheme kept as it was given.
  EXPECT_FALSE(app.open_url("file:///etc/passwd"));
  EXPECT_FALSE(app.open_url("javascript:alert(1)"));
  EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{"HTTPS://example.com/help", "mailto:ann@example.com"}));
  app.fail_notify_with("no notification server");
  // The scripted failure changes the answer but not the record, so a test can still see what would
  // have been shown.
  EXPECT_EQ(app.notify("Kivo Test", "body").error(), "no notification server");
  ASSERT_EQ(app.notifications().size(), 1u);
  EXPECT_EQ(app.notifications()[0].title, "Kivo Test");
  app.fail_open_with("no file manager");
  EXPECT_EQ(app.open_path("/x").error(), "no file manager");
  // Two paths: the one opened at the start and "/x", which is noted although opening it failed.
  EXPECT_EQ(app.opened_paths().size(), 2u);
}

TEST(FakeAppHandle, WaitsForEventsSentFromOtherThreads) {
  FakeAppHandle app;
  std::jthread sender([&] {
    app.emit("transcription-status", json::Ordered{{"status", "queued"}});
    app.emit_to("recording-bar", "recording-state-update", nullptr);
    app.emit("transcription-status", json::Ordered{{"status", "complete"}});
  });
  // One thread sends the three events in order, so once the second status event is in, the one for
  // the bar is in too and the indexes below are fixed.
  EXPECT_TRUE(app.wait_for_event("transcription-status", 2));
  sender.join();
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].window, "recording-bar");
  EXPECT_EQ(events[2].payload["status"], "complete");
  EXPECT_FALSE(app.wait_for_event("meeting-detected", 1, std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace kivo::testing
