#include "shell/setup.h"

#include <gtest/gtest.h>

#include "config.h"
#include "fake_host.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;
using kivo::testing::write_text;
using testing::FakeHost;

// A fresh data folder, settings and desktop; the slots say which of them ran, in order.
struct World {
  World() {
    host.app_data = data;
    config.storage_dir = tmp / "Kivo";
  }
  void write_config() {
    fs::create_directories(data);
    auto text = config_to_pretty(config);
    ASSERT_TRUE(text);
    write_text(data / "config.json", *text);
  }
  SetupSlots recording_slots() {
    SetupSlots s;
    auto mark = [this](std::string name) { return [this, name](ThreadContext) { ran.push_back(name); }; };
    s.recovery_sweep = mark("sweep");
    s.recording_tick = mark("tick");
    s.meeting_monitor = mark("monitor");
    s.calendar_sync = mark("calendar");
    s.transcription_queue = [this](AppState&, const QueueSeed& q) { seeds.push_back(q); };
    return s;
  }

  TempDir tmp;
  fs::path data = tmp / "data" / "com.kivo.recorder";
  AppConfig config;
  FakeHost host;
  std::vector<std::string> ran;
  std::vector<QueueSeed> seeds;
};

class Setup : public ::testing::Test, public World {};

TEST_F(Setup, RunsEveryStepAndStartsEachThreadOnceInOrder) {
  write_config();
  auto r = setup_app(host, recording_slots());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(tmp / "Kivo"));
  EXPECT_TRUE(fs::is_directory(data / "models"));
  EXPECT_TRUE(fs::exists(data / "logs" / "kivo.log"));
  ASSERT_EQ(host.manage_calls, 1);
  ASSERT_TRUE(host.managed);
  EXPECT_TRUE(host.managed->recorder);
  EXPECT_EQ(host.managed->settings.copy().storage_dir, tmp / "Kivo");
  EXPECT_TRUE(host.handler_installed);
  ASSERT_EQ(host.threads.size(), 4u);
  for (auto& t : host.threads) t();
  EXPECT_EQ(ran, (std::vector<std::string>{"sweep", "tick", "monitor", "calendar"}));
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].base_dir, data);
  EXPECT_EQ(seeds[0].whisper_model, "base");
  EXPECT_EQ(seeds[0].whisper_language, "en");
  EXPECT_EQ(seeds[0].transcription_engine, "whisper");
}

TEST_F(Setup, AnEmptySlotStartsNoThread) {
  SetupSlots s = recording_slots();
  s.meeting_monitor = nullptr;
  s.calendar_sync = nullptr;
  s.recovery_sweep = nullptr;
  ASSERT_TRUE(setup_app(host, std::move(s)));
  ASSERT_EQ(host.threads.size(), 1u);
  host.threads[0]();
  EXPECT_EQ(ran, (std::vector<std::string>{"tick"}));
}

TEST_F(Setup, ModelsDirIsTheQueueBaseAndTheAppModelsFolderIsStillMade) {
  config.models_dir = tmp / "elsewhere" / "models";
  config.whisper_model = "small";
  write_config();
  ASSERT_TRUE(setup_app(host, recording_slots()));
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].base_dir, tmp / "elsewhere" / "models");
  EXPECT_EQ(seeds[0].whisper_model, "small");
  EXPECT_TRUE(fs::is_directory(data / "models"));
}

TEST_F(Setup, StopsAtTheFirstFatalStepBeforeAnyLogIsWritten) {
  struct Case {
    const char* what;
    std::function<void(World&)> arrange;
    std::string fatal;
  } cases[] = {
      {"no data folder", [](World& s) { s.host.app_data.reset(); }, "Failed to get app data directory"},
      {"storage folder under a file",
       [](World& s) {
         write_text(s.tmp / "blocker", "file");
         s.config.storage_dir = s.tmp / "blocker" / "Kivo";
         s.write_config();
       },
       "Failed to create storage directory"},
      {"models folder under a file",
       [](World& s) {
         s.write_config();
         write_text(s.data / "models", "file");
       },
       "Failed to create models directory"},
  };
  for (auto& c : cases) {
    World w;
    c.arrange(w);
    auto r = setup_app(w.host, w.recording_slots());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.fatal) << c.what;
    EXPECT_FALSE(fs::exists(w.data / "logs" / "kivo.log")) << c.what;
    EXPECT_EQ(w.host.manage_calls, 0) << c.what;
    EXPECT_TRUE(w.host.threads.empty()) << c.what;
  }
}

TEST_F(Setup, GoesOnWithoutACalendarCacheThatDoesNotOpen) {
  log::Capture capture;
  SetupSlots s = recording_slots();
  fs::path opened_in;
  s.calendar_cache = [&](AppState&, const fs::path& dir) -> std::expected<void, std::string> {
    opened_in = dir;
    return std::unexpected(std::string("file is not a database"));
  };
  ASSERT_TRUE(setup_app(host, std::move(s)));
  EXPECT_EQ(opened_in, data);
  EXPECT_EQ(host.app_data_lookups, 2);
  EXPECT_EQ(capture.count(log::Level::err, "kivo_lib", "Failed to open calendar cache: file is not a database"), 1u);
  EXPECT_EQ(host.threads.size(), 4u);
}

TEST_F(Setup, InstallsTheRecordingStartedCallbackWithTheHandleAndTheState) {
  SetupSlots s = recording_slots();
  ThreadContext given;
  s.on_recording_started = [&](ThreadContext ctx) -> OnRecordingStarted {
    given = ctx;
    return [](const fs::path&) { return nullptr; };
  };
  ASSERT_TRUE(setup_app(host, std::move(s)));
  EXPECT_EQ(given.app, host.handle);
  ASSERT_TRUE(given.state);
  EXPECT_EQ(given.state(), host.state());
}

TEST_F(Setup, BuildsTheTrayMenuTopToBottom) {
  ASSERT_TRUE(setup_app(host, recording_slots()));
  EXPECT_EQ(host.tray_id, "kivo-tray");
  EXPECT_EQ(host.tray_tooltip, "Kivo \xE2\x80\x94 Private Call Recorder");
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : host.tray_rows) rows.emplace_back(r.id, r.text);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"status", "\xE2\x97\x8F Monitoring for meetings"},
                                                                    {"", ""},
                                                                    {"toggle_record", "Start Recording"},
                                                                    {"open", "Open Kivo"},
                                                                    {"", ""},
                                                                    {"quit", "Quit Kivo"}}));
}

TEST_F(Setup, FailsWhenTheTrayOrTheMainWindowIsMissing) {
  host.tray_failure = "Failed to create the tray icon";
  auto r = setup_app(host, recording_slots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create the tray icon");

  FakeHost other;
  other.app_data = tmp / "other";
  other.has_main_window = false;
  auto m = setup_app(other, recording_slots());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "main window not found");
}

}  // namespace
}  // namespace kivo::shell
