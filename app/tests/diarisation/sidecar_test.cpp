/*
 * Runs a fake engine as a real child process and checks how the sidecar is started, reused,
 * refused and stopped, and how its replies are read. A request first makes sure that a verified
 * engine is listening on the port, then posts the audio path and parses the returned turns. The
 * fake keeps starts.log and requests.log beside its binary, and the tests read them to learn what
 * was run and sent. The running sidecar is state of the whole process, so each fixture test has to
 * stop it before the next begins.
 */
#include "diarisation/sidecar.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "diarisation/engine_fixture.h"
#include "diarisation/speakers.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace kivo::diarisation {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A port nothing listens on right now.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves the port at 0, which asks the kernel to pick an unused one;
  // getsockname then reads back its choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Goes in as the buffer's capacity and comes back as the length of the address.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(a.sin_port);
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  // A log that was never written counts as no lines, which lets a test state "no engine was
  // started" as an empty result.
  if (!fs::exists(p)) return out;
  std::istringstream in(read_text(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test a data folder, a port and an installed engine of its own. The members are
// destroyed after TearDown, so the engine is stopped while its folder still exists.
class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    models = data / "diarisation-models";
    fs::create_directories(models);
    options.manifest = testing::install_engine(data.path(), KIVO_FAKE_DIARIZE_SERVER);
    options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // 250 polls of 20 ms allow about 5 seconds of sleeping for the engine to become ready.
    options.poll_interval = std::chrono::milliseconds(20);
    options.ready_polls = 250;
    // The version must be the one in the installed manifest, or the logs and the behaviour file
    // would be looked for in the wrong folder.
    engine_dir = diarisation_server_install_path(data.path(), "v1").parent_path();
  }
  void TearDown() override {
    stop_diarisation_sidecar();
    // The observer is shared by the process and may hold a reference to a test's local vector, so
    // it must not outlive the test.
    platform::set_spawn_observer(nullptr);
  }

  // The fake engine finds its reply in a file named after the audio file, with ".turns.json"
  // added.
  fs::path audio_with_turns(const std::string& name, const std::string& reply) {
    const fs::path audio = data / name;
    write_text(audio, "RIFF");
    write_text(audio.string() + ".turns.json", reply);
    return audio;
  }

  TempDir data;
  fs::path models;
  fs::path engine_dir;
  // Declared before client because members are initialised in declaration order and client takes
  // this port.
  std::uint16_t port = free_port();
  DiarisationClient client{port, std::chrono::seconds(10)};
  SidecarOptions options;
};

TEST_F(Sidecar, StartsTheVerifiedEngineAndReturnsTheServersTurnsAsGiven) {
  const fs::path audio =
      audio_with_turns("system.wav", R"({"segments":[{"start":2.5,"end":4.0,"speaker":"B","confidence":0.9},)"
                                     R"({"start":0.0,"end":2.5,"speaker":"A"}],"num_speakers":2})");
  ::testing::internal::CaptureStderr();
  auto result = diarise(client, audio, std::nullopt, models, options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().to_string();
  // The turns stay in the server's order, although the second starts earlier, and the extra
  // "confidence" field is ignored.
  EXPECT_EQ(*result, (DiarisationResult{{{2.5, 4.0, "B"}, {0.0, 2.5, "A"}}, 2}));

  const fs::path engine = engine_dir / "diarize-server";
  // An exact match, so any other output on standard error during the call fails the test.
  EXPECT_EQ(err, "[diarisation] Starting frozen sidecar: " + engine.string() + "\n[diarisation] Sidecar is ready\n");
  EXPECT_EQ(lines_of(engine_dir / "starts.log"),
            std::vector<std::string>{"--port " + std::to_string(port) + " --models-dir " + models.string()});
  // No speaker count: the key is left out, not sent as null.
  EXPECT_EQ(lines_of(engine_dir / "requests.log"),
            std::vector<std::string>{R"({"audio_path":")" + audio.string() + R"("})"});
}

TEST_F(Sidecar, UsesItsOwnRunningEngineWithoutStartingAnother) {
  const fs::path audio = audio_with_turns("a.wav", R"({"segments":[],"num_speakers":0})");
  ASSERT_TRUE(diarise(client, audio, std::nullopt, models, options));
  const auto first = sidecar_pid();
  ASSERT_TRUE(first);
  auto again = diarise(client, audio, 3, models, options);
  ASSERT_TRUE(again) << again.error().to_string();
  // One line in the log and an unchanged process id together show that the second request reused
  // the engine.
  EXPECT_EQ(lines_of(engine_dir / "starts.log").size(), 1u);
  EXPECT_EQ(sidecar_pid(), first);
  // With a count given, the key appears in the request; the first request of this test had none.
  EXPECT_EQ(lines_of(engine_dir / "requests.log").back(),
            R"({"audio_path":")" + audio.string() + R"(","num_speakers":3})");
}

TEST_F(Sidecar, RefusesAPortHeldByAnotherProgram) {
  httplib::Server other;
  // This server answers the health request properly, so the refusal must come from who is
  // listening and not from a failed health check.
  other.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", port));
  std::thread serving([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto started = start_diarisation_sidecar(client, models, options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "Sidecar failed: Another program holds port " + std::to_string(port));
  EXPECT_TRUE(lines_of(engine_dir / "starts.log").empty());

  // The rule is the listener's program: one that runs the verified engine is used.
  SidecarOptions ours = options;
  // Names the verified engine's path as the listener, although the test's own server still
  // answers. The start succeeds and starts.log stays empty.
  ours.listener_executable = [&](std::uint16_t) { return std::optional(engine_dir / "diarize-server"); };
  EXPECT_TRUE(start_diarisation_sidecar(client, models, ours));
  // A listener whose program cannot be determined is refused like a foreign one.
  ours.listener_executable = [](std::uint16_t) { return std::optional<fs::path>(); };
  EXPECT_FALSE(start_diarisation_sidecar(client, models, ours));
  EXPECT_TRUE(lines_of(engine_dir / "starts.log").empty());
  client = DiarisationClient(port);  // lets go of the kept-alive connection, so the server stops at once
  other.stop();
  // listen_after_bind blocks its thread until stop is called, so the join has to come second.
  serving.join();
}

TEST_F(Sidecar, StopsAnEngineThatNeverBecomesReady) {
  write_text(engine_dir / "behaviour", "never-ready");
  std::vector<int> spawned;
  // Keeps the process id from the spawn itself, since sidecar_pid is empty again once the start
  // has failed.
  platform::set_spawn_observer([&](int pid) { spawned.push_back(pid); });
  // Five polls of 20 ms end the wait after about 100 ms; the message checked below is fixed text
  // and doesn't follow these options.
  options.ready_polls = 5;
  auto started = start_diarisation_sidecar(client, models, options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(), "Sidecar failed: Sidecar failed to start within 30 seconds");
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_FALSE(platform::process_exists(spawned[0]));
  EXPECT_EQ(sidecar_pid(), std::nullopt);
}

TEST_F(Sidecar, ReportsAnEngineThatEndsBeforeItIsReady) {
  write_text(engine_dir / "behaviour", "exit");
  auto started = start_diarisation_sidecar(client, models, options);
  ASSERT_FALSE(started);
  // The exit is noticed during the wait and reported with its status, instead of being counted as
  // a timeout.
  EXPECT_EQ(started.error().to_string(), "Sidecar failed: Sidecar exited before it was ready (exit status: 3)");
}

TEST_F(Sidecar, RunsNoEngineThatFailsItsCheck) {
  // The engine itself is valid here; having no models folder is enough to count as not installed.
  auto no_models = start_diarisation_sidecar(client, std::nullopt, options);
  ASSERT_FALSE(no_models);
  EXPECT_EQ(no_models.error().to_string(), "Diarisation not installed: Diarisation sidecar not found");

  // One byte more than the manifest says.
  std::ofstream(engine_dir / "diarize-server", std::ios::app | std::ios::binary) << 'x';
  auto tampered = start_diarisation_sidecar(client, models, options);
  ASSERT_FALSE(tampered);
  // A changed engine is reported with the same kind as an absent one, and the empty log shows it
  // was never run.
  EXPECT_EQ(tampered.error().kind, DiarisationError::Kind::NotInstalled);
  EXPECT_TRUE(lines_of(engine_dir / "starts.log").empty());
}

TEST_F(Sidecar, ReportsTheServersFailuresAndRepliesItCannotRead) {
  // No reply file exists for this audio, so the fake answers with status 500. The error carries
  // the status, its reason phrase and the body.
  const fs::path missing = data / "no-turns.wav";
  auto failed = diarise(client, missing, std::nullopt, models, options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Request failed: HTTP 500 Internal Server Error: no turns for " + missing.string());

  const fs::path bad = audio_with_turns("bad.wav", R"({"segments":[]})");
  auto unreadable = diarise(client, bad, std::nullopt, models, options);
  ASSERT_FALSE(unreadable);
  // The text is 15 characters long, and the missing field is reported at its closing brace.
  EXPECT_EQ(unreadable.error().to_string(), "Parse failed: missing field `num_speakers` at line 1 column 15");
}

TEST_F(Sidecar, GivesTheTranscriptsRemoteSegmentsTheirSpeakers) {
  const fs::path audio =
      audio_with_turns("_whisper_system.wav", R"({"segments":[{"start":0,"end":10,"speaker":"SPEAKER_01"},)"
                                              R"({"start":10,"end":20,"speaker":"SPEAKER_00"}],"num_speakers":2})");
  // Gets the data folder rather than a models folder; the starts.log check at the end shows that
  // it derives diarisation-models from it.
  SidecarSpeakerTurns source(data.path(), options, port);
  auto turns = source.diarise(audio, std::nullopt);
  ASSERT_TRUE(turns) << turns.error().to_string();
  // The segment from 9 to 15 shares 1 second with SPEAKER_01 and 5 with SPEAKER_00, and takes the
  // latter. SPEAKER_01 comes first and becomes "Speaker 1", so the numbers in the server's labels
  // are not used. The "you" segments become "You" even where a turn covers them.
  std::vector<transcription::TranscriptSegment> segments{
      {0, 4, "hello", "you"}, {4, 9, "hi", "remote"}, {9, 15, "and me", "remote"}, {15, 16, "ok", "you"}};
  apply_speaker_turns(segments, *turns);
  std::vector<std::string> labels;
  // A segment left without a speaker shows as "-" and so fails the comparison.
  for (const auto& s : segments) labels.push_back(s.speaker.value_or("-"));
  EXPECT_EQ(labels, (std::vector<std::string>{"You", "Speaker 1", "Speaker 2", "You"}));
  EXPECT_EQ(lines_of(engine_dir / "starts.log"),
            std::vector<std::string>{"--port " + std::to_string(port) + " --models-dir " + models.string()});
}

TEST(DiarisationResult, RefusesRepliesThatMissOrBendAField) {
  struct Case {
    const char* body;
    const char* error_start;
  };
  // The speaker count has to be a whole number of zero or more. Just the start of each message is
  // compared, which leaves out the position in the text.
  const std::vector<Case> cases = {
      {R"({"segments":[{"start":0,"end":1}],"num_speakers":1})", "missing field `speaker`"},
      {R"({"segments":[],"num_speakers":-1})", "invalid value: integer `-1`"},
      {R"({"segments":[],"num_speakers":1.5})", "invalid type: floating point `1.5`"},
      {R"({"num_speakers":1})", "missing field `segments`"},
      {R"(not json)", "expected"},
  };
  for (const auto& c : cases) {
    auto r = parse_diarisation_result(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.body << " gave " << r.error();
  }
  // Whole numbers are accepted as times: the start of 1 is read as 1.0.
  auto whole = parse_diarisation_result(R"({"segments":[{"start":1,"end":2.5,"speaker":"x"}],"num_speakers":1})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (DiarisationResult{{{1.0, 2.5, "x"}}, 1}));
}

TEST(DiarisationError, ShowsItsKindBeforeTheMessage) {
  using K = DiarisationError::Kind;
  // The prefix comes from the kind, so tests that compare to_string check kind and message
  // together.
  EXPECT_EQ((DiarisationError{K::NotInstalled, "m"}).to_string(), "Diarisation not installed: m");
  EXPECT_EQ((DiarisationError{K::SidecarFailed, "m"}).to_string(), "Sidecar failed: m");
  EXPECT_EQ((DiarisationError{K::RequestFailed, "m"}).to_string(), "Request failed: m");
  EXPECT_EQ((DiarisationError{K::ParseFailed, "m"}).to_string(), "Parse failed: m");
}

TEST(SidecarArguments, PassTheModelsFolderOnlyWhenThereIsOne) {
  EXPECT_EQ(sidecar_arguments(5002, std::nullopt), (std::vector<std::string>{"--port", "5002"}));
  EXPECT_EQ(sidecar_arguments(5002, fs::path("/d/m")),
            (std::vector<std::string>{"--port", "5002", "--models-dir", "/d/m"}));
  EXPECT_EQ(diarisation_http_client().base_url(), kDiarisationBaseUrl);
  // Ten minutes for a request, where the tests' own clients use a few seconds.
  EXPECT_EQ(diarisation_http_client().request_timeout(), std::chrono::seconds(600));
}

TEST(HealthCheck, IsFalseWhenNothingListens) {
  DiarisationClient client(free_port(), std::chrono::seconds(2));
  // A refused connection is a plain false, so a caller can poll before the engine is up.
  EXPECT_FALSE(diarisation_health_check(client));
}

}  // namespace
}  // namespace kivo::diarisation
