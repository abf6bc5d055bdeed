/*
 * Runs `setup_app` against a fake host and checks what it leaves behind: folders and a log file on
 * disk, the state handed to the host, the threads spawned and the tray. `World` supplies the
 * folders, the config and slots that note their own calls. The host keeps the thread functions, so
 * a test decides when they run, and calls them itself after setup has returned. Settings reach
 * setup only through config.json, so a test that changes `config` has to write it before calling
 * `setup_app`.
 */
#include "shell/setup.h"

#include <gtest/gtest.h>

#include "calendar/cache.h"
#include "commands/calendar.h"
#include "commands/services.h"
#include "config.h"
#include "detection/scan.h"
#include "fake_host.h"
#include "support/test_support.h"
#include "transcription/queue.h"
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
  // Writes `config` as it stands at the time of the call, so changes made to it later do not reach
  // setup. It returns void because `ASSERT_TRUE` can only be used in such functions.
  void write_config() {
    fs::create_directories(data);
    auto text = config_to_pretty(config);
    ASSERT_TRUE(text);
    write_text(data / "config.json", *text);
  }
  // The slots capture `this`, so the `World` must outlive both the slots and the thread functions
  // the host keeps.
  SetupSlots recording_slots() {
    SetupSlots s;
    auto mark = [this](std::string name) { return [this, name](ThreadContext) { ran.push_back(name); }; };
    s.recovery_sweep = mark("sweep");
    s.recording_tick = mark("tick");
    s.meeting_monitor = mark("monitor");
    s.calendar_sync = mark("calendar");
    // Records the seed and answers null, so a setup with these slots runs without a queue. Tests
    // that need one replace this slot.
    s.transcription_queue = [this](const QueueSeed& q) -> std::shared_ptr<transcription::TranscriptionQueue> {
      seeds.push_back(q);
      return nullptr;
    };
    return s;
  }

  // Must stay above `data`, whose initialiser uses it. Members are destroyed in reverse order, so
  // the folder also outlives everything declared below it.
  TempDir tmp;
  fs::path data = tmp / "data" / "com.kivo.recorder";
  AppConfig config;
  FakeHost host;
  std::vector<std::string> ran;
  std::vector<QueueSeed> seeds;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own folders, host and
// empty records.
class Setup : public ::testing::Test, public World {};

// A queue whose probe and worker never run: setup only hands it on.
std::shared_ptr<transcription::TranscriptionQueue> queue_without_worker() {
  transcription::QueueEnvironment env;
  env.probe_program = [] { return false; };
  env.start_thread = [](std::function<void()>) {};
  return transcription::new_transcription_queue("/nowhere", "en", "base", "whisper", std::nullopt, std::move(env));
}

struct NoMeetings final : detection::MeetingScanner {
  std::vector<detection::DetectedMeeting> scan_for_meetings() override { return {}; }
};

struct NoUpdate final : commands::UpdateCheck {
  // Answers with success and an empty optional, which is different from a failed check: that would
  // carry the error string.
  std::expected<std::optional<json::Ordered>, std::string> check_for_update(bool) override {
    return std::optional<json::Ordered>{};
  }
};

TEST_F(Setup, RunsEveryStepAndStartsEachThreadOnceInOrder) {
  write_config();
  auto r = setup_app(host, recording_slots());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(tmp / "Kivo"));
  EXPECT_TRUE(fs::is_directory(data / "models"));
  EXPECT_TRUE(fs::exists(data / "logs" / "kivo.log"));
  ASSERT_EQ(host.manage_calls, 1);
  ASSERT_TRUE(host.managed);
  // No recorder slot was set, yet the state has a recorder: setup supplies one itself.
  EXPECT_TRUE(host.managed->recorder);
  EXPECT_EQ(host.managed->settings.copy().storage_dir, tmp / "Kivo");
  EXPECT_TRUE(host.handler_installed);
  ASSERT_EQ(host.threads.size(), 4u);
  // Calling the kept functions in the order they were spawned makes `ran` a record of that order.
  for (auto& t : host.threads) t();
  EXPECT_EQ(ran, (std::vector<std::string>{"sweep", "tick", "monitor", "calendar"}));
  ASSERT_EQ(seeds.size(), 1u);
  // The test set no `models_dir`, so the queue's base is the data folder itself and not its models
  // subfolder.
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
  // Three of the four thread slots are empty, which leaves only the tick.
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
  // Made in the data folder even though the queue was pointed elsewhere.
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
         // A path that runs through a regular file cannot be created as a folder, whatever rights
         // the user has. The config is written last because it must contain the new `storage_dir`.
         write_text(s.tmp / "blocker", "file");
         s.config.storage_dir = s.tmp / "blocker" / "Kivo";
         s.write_config();
       },
       "Failed to create storage directory"},
      {"models folder under a file",
       [](World& s) {
         // Comes first because it creates the data folder, in which a plain file then takes the
         // place of the models folder.
         s.write_config();
         write_text(s.data / "models", "file");
       },
       "Failed to create models directory"},
  };
  for (auto& c : cases) {
    // Each case gets its own world in place of the fixture's, so nothing on disk or in the host
    // carries over from the case before.
    World w;
    c.arrange(w);
    auto r = setup_app(w.host, w.recording_slots());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.fatal) << c.what;
    // `w.data` still names a path in the case where the host has no data folder, so this check
    // holds for all three.
    EXPECT_FALSE(fs::exists(w.data / "logs" / "kivo.log")) << c.what;
    EXPECT_EQ(w.host.manage_calls, 0) << c.what;
    EXPECT_TRUE(w.host.threads.empty()) << c.what;
  }
}

TEST_F(Setup, GoesOnWithoutACalendarCacheThatDoesNotOpen) {
  // Has to exist before setup runs, or the message would not be caught.
  log::Capture capture;
  SetupSlots s = recording_slots();
  fs::path opened_in;
  s.calendar_cache = [&](const fs::path& dir) -> std::expected<std::shared_ptr<calendar::CalendarCache>, std::string> {
    opened_in = dir;
    return std::unexpected(std::string("file is not a database"));
  };
  ASSERT_TRUE(setup_app(host, std::move(s)));
  EXPECT_EQ(opened_in, data);
  EXPECT_EQ(host.app_data_lookups, 2);
  ASSERT_TRUE(host.managed);
  EXPECT_EQ(host.managed->calendar_cache, nullptr);
  // The logged text is a fixed prefix followed by the slot's own error, and it must appear exactly
  // once.
  EXPECT_EQ(capture.count(log::Level::err, "kivo_lib", "Failed to open calendar cache: file is not a database"), 1u);
  // The calendar thread is among the four, so a missing cache does not hold it back.
  EXPECT_EQ(host.threads.size(), 4u);
}

// Every part is in the state it hands to the state manager, so no thread and no command ever
// meets a state that is still being filled.
TEST_F(Setup, HandsOverTheStateWholeWithEveryPartTheSlotsBuilt) {
  write_config();
  SetupSlots s = recording_slots();
  auto queue = queue_without_worker();
  auto recorder = new_recorder(RecorderEnvironment{});
  auto scanner = std::make_shared<NoMeetings>();
  auto updates = std::make_shared<NoUpdate>();
  std::shared_ptr<calendar::CalendarCache> cache;
  s.transcription_queue = [&](const QueueSeed&) { return queue; };
  // Opens a real cache in the folder setup passes in. The slot keeps one pointer in `cache` and
  // returns another to the same object, so the test can check that the state holds that very
  // cache.
  s.calendar_cache = [&](const fs::path& dir) -> std::expected<std::shared_ptr<calendar::CalendarCache>, std::string> {
    auto opened = calendar::open_calendar_cache(dir);
    if (!opened) return std::unexpected(opened.error().to_string());
    cache = std::move(*opened);
    return cache;
  };
  s.recorder = [&] { return recorder; };
  s.meeting_scanner = [&] { return scanner; };
  s.update_check = [&] { return updates; };
  std::vector<std::shared_ptr<AppState>> seen_by_threads;
  // Asks for the state when the thread function runs, not when it is spawned.
  s.recovery_sweep = [&](ThreadContext ctx) { seen_by_threads.push_back(ctx.state()); };
  ASSERT_TRUE(setup_app(host, std::move(s)));

  ASSERT_EQ(host.manage_calls, 1);
  const auto& state = host.managed;
  ASSERT_TRUE(state);
  EXPECT_EQ(state->settings.copy().storage_dir, tmp / "Kivo");
  EXPECT_EQ(state->transcription_queue, queue);
  EXPECT_NE(state->queue_port, nullptr);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(state->calendar_cache, cache);
  EXPECT_EQ(state->recorder, recorder);
  EXPECT_EQ(state->meeting_scanner, scanner);
  EXPECT_EQ(state->update_check, updates);
  for (auto& t : host.threads) t();
  // All four functions ran, but only the sweep slot stores what it saw, so one entry is expected,
  // and it must be the managed state itself.
  EXPECT_EQ(seen_by_threads, std::vector<std::shared_ptr<AppState>>{state});
}

TEST_F(Setup, WithoutAQueueThereIsNoQueuePortAndEmptySlotsLeaveTheirPartsOut) {
  ASSERT_TRUE(setup_app(host, recording_slots()));
  ASSERT_TRUE(host.managed);
  EXPECT_EQ(host.managed->transcription_queue, nullptr);
  EXPECT_EQ(host.managed->queue_port, nullptr);
  EXPECT_EQ(host.managed->calendar_cache, nullptr);
  EXPECT_EQ(host.managed->meeting_scanner, nullptr);
  EXPECT_EQ(host.managed->update_check, nullptr);
  // The exception among the empty slots: the recorder is there even when no slot builds it.
  EXPECT_NE(host.managed->recorder, nullptr);
}

TEST_F(Setup, InstallsTheCalendarServicesBeforeTheCalendarSyncStarts) {
  SetupSlots s = recording_slots();
  auto services = std::make_shared<commands::CalendarServices>();
  bool installed_when_spawned = false;
  s.calendar_services = [&] { return services; };
  s.calendar_sync = [&](ThreadContext) {};
  // The hook overwrites the flag each time it runs, so the value left at the end belongs to the
  // last spawn. The calendar sync is the last of the four threads.
  host.on_spawn = [&] { installed_when_spawned = commands::calendar_services() == services; };
  ASSERT_TRUE(setup_app(host, std::move(s)));
  EXPECT_EQ(commands::calendar_services(), services);
  EXPECT_TRUE(installed_when_spawned);
  // The services are installed outside the fixture and would outlast it, so they are cleared for
  // the tests that follow.
  commands::install_calendar_services(nullptr);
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
  // `state` is a callable, so it is checked for being set before the next line calls it.
  ASSERT_TRUE(given.state);
  EXPECT_EQ(given.state(), host.state());
}

TEST_F(Setup, BuildsTheTrayMenuTopToBottom) {
  ASSERT_TRUE(setup_app(host, recording_slots()));
  EXPECT_EQ(host.tray_id, "kivo-tray");
  EXPECT_EQ(host.tray_tooltip, "Kivo \xE2\x80\x94 Private Call Recorder");
  // Reduces each row to its id and text, the only parts compared. Separators appear as rows where
  // both are empty.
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
  // Setup must pass the host's message on unchanged.
  host.tray_failure = "Failed to create the tray icon";
  auto r = setup_app(host, recording_slots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create the tray icon");

  // A second host with its own data folder, since the first has already been through a setup. Its
  // tray is left to succeed, so the missing window is what stops setup.
  FakeHost other;
  other.app_data = tmp / "other";
  other.has_main_window = false;
  auto m = setup_app(other, recording_slots());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "main window not found");
}

}  // namespace
}  // namespace kivo::shell
