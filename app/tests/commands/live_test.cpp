/*
 * Runs the live commands against temporary folders, a fake app handle and scripted setup checks,
 * so neither models nor an engine need be installed. The fixture holds one AppState whose settings
 * the tests edit between calls, and the commands read those settings afresh each time. The feed
 * test swaps in a state built around a recorder on fake audio, which lets sharing and asking
 * travel through a running session to a scripted feed. The file tests write into recording folders
 * under the storage folder and read them back through the commands. Answers are compared as whole
 * JSON texts, so key order counts.
 */
#include "commands/live.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "app.h"
#include "commands/answer.h"
#include "live/recording_feeder.h"
#include "platform/fake/fake_audio.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::TempDir;
using kivo::testing::write_text;

template <class T>
std::string error_of(const std::expected<T, std::string>& e) {
  // A success becomes the word "resolved", because calling error() on an expected that holds a
  // value is undefined behaviour; a wrong success then shows up as a plain text mismatch.
  return e ? "resolved" : e.error();
}

// Scripted answers for the setup checks, with a record of what was asked. The closures from
// checks() capture this object, so it must outlive them, and a flag changed later takes effect at
// their next call.
struct SetupScript {
  bool engine = true;
  bool speech = true;
  bool speaker = true;
  std::vector<std::pair<fs::path, bool>> command_calls;
  // Shared by the speech and speaker checks, so one status that asks both leaves two entries.
  std::vector<fs::path> checked;

  LiveSetupChecks checks() {
    // The members are filled by position: engine command, speech model, speaker model, installed
    // engine. The two model checks look alike, so swapping them would still compile and only the
    // status cases would notice.
    return {
        [this](const fs::path& root, bool speakers) -> std::optional<live::LiveEngineCommand> {
          // Recorded before the flags are looked at, so an empty list proves that the check was
          // not called at all, not merely that it refused.
          command_calls.emplace_back(root, speakers);
          // The speaker flag plays no part here: without the speaker model a command is still
          // given.
          if (!engine || !speech) return std::nullopt;
          return live::LiveEngineCommand{"/opt/kivo/kivo-live", {"--model", (root / "m").string()}};
        },
        [this](const fs::path& dir) {
          checked.push_back(dir);
          return speech;
        },
        [this](const fs::path& dir) {
          checked.push_back(dir);
          return speaker;
        },
        [this] { return engine; },
    };
  }
};

class LiveCommands : public ::testing::Test {
 protected:
  LiveCommands() {
    AppConfig config;
    config.storage_dir = storage.path();
    state = std::make_shared<AppState>(config);
  }
  // Edits a copy and puts it back whole, so the fields that f leaves alone keep what earlier calls
  // in the same test gave them.
  void change(const std::function<void(AppConfig&)>& f) {
    AppConfig c = state->settings.copy();
    f(c);
    state->settings.replace(std::move(c));
  }
  TempDir storage;
  TempDir app_data;
  TempDir bin;
  std::shared_ptr<AppState> state;
  // Built from app_data during member initialisation, so app_data has to stay declared above it.
  std::shared_ptr<kivo::testing::FakeAppHandle> app = std::make_shared<kivo::testing::FakeAppHandle>(app_data.path());
  SetupScript setup;
};

TEST_F(LiveCommands, TheEngineCommandNeedsLiveTranscriptionOnAndComesFromTheModelsRoot) {
  change([](AppConfig& c) { c.live_transcription = false; });
  auto checks = setup.checks();
  EXPECT_EQ(live_engine_command_for_config(state->settings.copy(), app.get(), checks), std::nullopt);
  // With the setting off, the command must answer before it consults the checks.
  EXPECT_TRUE(setup.command_calls.empty());

  change([](AppConfig& c) { c.live_transcription = true; });
  auto command = live_engine_command_for_config(state->settings.copy(), app.get(), checks);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, "/opt/kivo/kivo-live");
  change([&](AppConfig& c) {
    c.models_dir = storage / "models-here";
    c.live_speakers = false;
  });
  // Only the recorded arguments matter in this call and the next; live_speakers stays false for
  // both, which is why the last two expected pairs carry false.
  live_engine_command_for_config(state->settings.copy(), app.get(), checks);
  change([](AppConfig& c) { c.models_dir.reset(); });
  live_engine_command_for_config(state->settings.copy(), nullptr, checks);  // no data folder: ""
  EXPECT_EQ(setup.command_calls, (std::vector<std::pair<fs::path, bool>>{
                                     {app_data.path(), true}, {storage / "models-here", false}, {fs::path(), false}}));
}

// In these cases "ready" needs the setting, the engine and the speech model together, and "engine"
// is null whenever "ready" is false. "needs_download" follows the speech model alone: a missing
// speaker model clears only "speakers_ready".
TEST_F(LiveCommands, StatusReportsTheModelsAndTheEngineWhateverTheSetting) {
  struct Case {
    const char* name;
    bool live_on, engine, speech, speaker;
    const char* answer;
  };
  const Case cases[] = {
      {"all ready", true, true, true, true,
       R"({"enabled":true,"ready":true,"engine":"sherpa-onnx","needs_download":false,"speakers_ready":true,"helper_installed":true})"},
      {"live transcription off", false, true, true, true,
       R"({"enabled":false,"ready":false,"engine":null,"needs_download":false,"speakers_ready":true,"helper_installed":true})"},
      {"engine missing", true, false, true, true,
       R"({"enabled":true,"ready":false,"engine":null,"needs_download":false,"speakers_ready":true,"helper_installed":false})"},
      {"only the speaker model missing", true, true, true, false,
       R"({"enabled":true,"ready":true,"engine":"sherpa-onnx","needs_download":false,"speakers_ready":false,"helper_installed":true})"},
      {"speech model missing", true, true, false, true,
       R"({"enabled":true,"ready":false,"engine":null,"needs_download":true,"speakers_ready":true,"helper_installed":true})"},
  };
  for (const auto& c : cases) {
    change([&](AppConfig& a) { a.live_transcription = c.live_on; });
    setup.engine = c.engine;
    setup.speech = c.speech;
    setup.speaker = c.speaker;
    setup.checked.clear();
    EXPECT_EQ(answer_text(live_status(state, app, setup.checks())), c.answer) << c.name;
    // Both model checks look in the same folder, and they run even when live transcription is off.
    // Clearing the list before each case keeps the count at two.
    EXPECT_EQ(setup.checked, (std::vector<fs::path>(2, app_data / "models" / "live"))) << c.name;
  }
}

TEST_F(LiveCommands, WithoutALiveFeedTheFeedIsInactiveAndItsActionsAreRefused) {
  // Turning the setting on shows that "enabled" comes from the settings while "active" needs a
  // running session.
  change([](AppConfig& c) { c.live_feed = true; });
  EXPECT_EQ(answer_text(live_feed_state(state)), R"({"enabled":true,"active":false,"sharing":false,"path":)" +
                                                     nlohmann::json((storage / "live-current.jsonl").string()).dump() +
                                                     "}");
  auto shared = set_live_sharing(state, app, true);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "No live feed for this call");
  auto asked = live_ask(state);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "No live feed for this call");
  // A refused change must not tell the windows anything.
  EXPECT_TRUE(app->events().empty());
}

// A running recording whose live session holds a scripted feed.
class FakeFeed final : public live::LiveSessionShared {
 public:
  bool is_sharing() const override { return sharing; }
  void set_sharing(bool on) override {
    sharing = on;
    // Counts calls rather than real changes, so a repeated set_sharing(true) is still seen to
    // arrive.
    ++changes;
  }
  std::expected<live::AskResult, std::string> ask() override {
    if (!answer) return std::unexpected(std::string("Nothing has been said yet"));
    return *answer;
  }
  bool sharing = false;
  int changes = 0;
  std::optional<live::AskResult> answer;
};

// A session that exposes the test's own feed. The feed is shared, so the test can go on reading
// and scripting it while the recorder owns the session.
class FeedSession final : public live::LiveSessionHandle {
 public:
  explicit FeedSession(std::shared_ptr<FakeFeed> feed) : feed_(std::move(feed)) {}
  std::pair<live::LiveFeederPtr, live::LiveFeederPtr> take_feeders() override {
    return {live::testing::recording_feeder(log_), live::testing::recording_feeder(log_)};
  }
  std::shared_ptr<live::LiveSessionShared> shared() const override { return feed_; }
  void finish() override {}

 private:
  std::shared_ptr<FakeFeed> feed_;
  std::shared_ptr<live::testing::FeederLog> log_ = std::make_shared<live::testing::FeederLog>();
};

platform::fake::FakeEndpointScript endpoint(std::string id, platform::AudioDirection dir) {
  platform::fake::FakeEndpointScript s;
  s.info = {id, id, dir};
  s.format = {16000, 1};
  s.end = 10s;
  return s;
}

TEST_F(LiveCommands, SharingAndAskGoToTheRunningRecordingsFeed) {
  auto audio = std::make_shared<platform::fake::FakeAudioSystem>();
  audio->add_endpoint(endpoint("speaker", platform::AudioDirection::Output));
  audio->add_endpoint(endpoint("mic", platform::AudioDirection::Input));
  audio->set_defaults("speaker", "mic");
  RecorderEnvironment env;
  const fs::path ffmpeg =
      kivo::testing::fake_program(bin.path(), "ffmpeg", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh");
  env.ffmpeg.program = [ffmpeg] { return ffmpeg; };
  env.make_audio = [audio](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                           const std::optional<std::string>& md) {
    return std::make_unique<audio::AudioCapture>(s, m, sd, md, audio);
  };
  auto recorder = new_recorder(std::move(env));
  auto feed = std::make_shared<FakeFeed>();
  // Set before begin_recording, since the session for a recording is made by this callback when
  // the recording starts.
  recorder->set_on_recording_started([feed](const fs::path&) { return std::make_unique<FeedSession>(feed); });
  AppConfig config = state->settings.copy();
  // The fixture's state knows nothing of this recorder, so it is replaced by one with the same
  // settings. live_feed was not turned on, hence "enabled":false beside "active":true in the
  // expected text.
  state = std::make_shared<AppState>(config, recorder);
  RecordingRequest request;
  request.storage_root = storage.path();
  ASSERT_TRUE(recorder->begin_recording(request));

  const std::string path = nlohmann::json((storage / "live-current.jsonl").string()).dump();
  const std::string on = R"({"enabled":false,"active":true,"sharing":true,"path":)" + path + "}";
  for (int i = 0; i < 2; ++i) {  // the second changes nothing and still tells the windows
    auto s = set_live_sharing(state, app, true);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(answer_text(*s), on);
  }
  EXPECT_EQ(feed->changes, 2);
  const auto events = app->events_named("live-feed");
  ASSERT_EQ(events.size(), 2U);
  std::string payload;
  // The event carries the same JSON as the command's answer, so windows that only listen see the
  // same state as the caller.
  json::append_compact(payload, events[1].payload);
  EXPECT_EQ(payload, on);
  EXPECT_EQ(answer_text(live_feed_state(state)), on);

  auto nothing = live_ask(state);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "Nothing has been said yet");
  // The feed is asked anew at each call: the same command that just failed succeeds once an answer
  // is scripted.
  feed->answer = live::AskResult{3, std::string("Can you send it?"), 5};
  auto asked = live_ask(state);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(answer_text(*asked), R"({"n":3,"question":"Can you send it?","phrases":5})");

  ASSERT_TRUE(recorder->end_recording(app));
  // Encoding runs on past the stop; the folder must outlive it.
  EXPECT_TRUE(app->wait_for_event("encoding-status", 2, 30s));
  // After the stop the state no longer offers the feed, although this test still holds the object.
  EXPECT_EQ(error_of(set_live_sharing(state, app, false)), "No live feed for this call");
}

TEST_F(LiveCommands, LiveFilesGiveEveryLineThatParsesInFileOrder) {
  const fs::path folder = storage / "recordings" / "call";
  fs::create_directories(folder);
  // Five lines give three values. The CRLF ending is accepted, the blank line is skipped, and the
  // cut object is dropped without taking the line after it along: "text" is valid JSON by itself.
  // Keys come out sorted, a before b.
  write_text(folder / "live.jsonl",
             "{\"b\":1,\"a\":\"x\"}\r\n"
             "\n"
             "[1,2]\n"
             "{\"cut\":\n"
             "\"text\"\n");
  auto lines = get_live_transcript(state, "call");
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(answer_text(*lines), R"([{"a":"x","b":1},[1,2],"text"])");

  // An empty file is an empty transcript, not an error.
  write_text(folder / "live.jsonl", "");
  EXPECT_EQ(answer_text(get_live_transcript(state, "call").value()), "[]");
  // Three lines hold invalid UTF-8: a stray byte inside a string, a lead byte with nothing after
  // it, and an encoded surrogate. Only the {} between them is left.
  write_text(folder / "live.jsonl", "{\"a\":\"\xff\"}\n{}\n\xc3\n[\"\xed\xa0\x80\"]\n");
  EXPECT_EQ(answer_text(get_live_transcript(state, "call").value()), "[{}]");  // a bad byte costs its line
  write_text(folder / "live-steer.jsonl", "{\"kind\":\"steer\"}\n");
  EXPECT_EQ(answer_text(get_live_steer(state, "call").value()), R"([{"kind":"steer"}])");
  fs::remove(folder / "live-steer.jsonl");
  // A recording without a steer file answers an empty list, unlike a missing recording folder,
  // which is an error.
  EXPECT_EQ(answer_text(get_live_steer(state, "call").value()), "[]");
}

TEST_F(LiveCommands, AGrowingLiveFileGivesItsWholeLinesWhileTheWriterIsInsideACharacter) {
  const fs::path folder = storage / "recordings" / "call";
  fs::create_directories(folder);
  const std::string first = R"({"kind":"final","text":"un"})"
                            "\n";
  // The second line as the writer leaves it when it pauses between the two bytes of "é".
  const std::string cafe = R"({"kind":"final","text":"caf)";
  for (const char* file : {"live.jsonl", "live-steer.jsonl"}) {
    auto read = [&] {
      return answer_text(
          (std::string_view(file) == "live.jsonl" ? get_live_transcript(state, "call") : get_live_steer(state, "call"))
              .value());
    };
    // The file ends after the first of two bytes, with neither closing quote nor newline. The
    // unfinished line is left out and the whole line before it must still come through.
    write_text(folder / file, first + cafe + "\xc3");
    EXPECT_EQ(read(), R"([{"kind":"final","text":"un"}])") << file;
    // Once the second byte and the rest of the line are there, the same read gives both lines, so
    // nothing from the earlier partial read sticks.
    write_text(folder / file, first + cafe + "\xc3\xa9 au lait\"}\n");
    EXPECT_EQ(read(), R"([{"kind":"final","text":"un"},{"kind":"final","text":"café au lait"}])") << file;
  }
}

TEST_F(LiveCommands, LiveFilesOfAFolderThatIsRefusedOrMissingAnswerTheFolderError) {
  // One command meets a refused name and the other a missing folder; both errors must reach the
  // caller instead of an empty list.
  EXPECT_EQ(error_of(get_live_transcript(state, "../x")), "Invalid recording name: ../x");
  EXPECT_EQ(error_of(get_live_steer(state, "nothing-here")), "Recording not found: nothing-here");
}

}  // namespace
}  // namespace kivo::commands
