// The model commands against real folders and a loopback file host: what is on disk, a whisper
// model download with its events and network log, and the live model set.
#include "commands/models.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app.h"
#include "commands/call.h"
#include "commands/dispatcher.h"
#include "network_log.h"
#include "platform/process.h"
#include "support/fake_app_handle.h"
#include "support/fake_download_host.h"
#include "support/test_support.h"
#include "util/log.h"
#include "util/sha256.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::FakeAppHandle;
using kivo::testing::FakeDownloadHost;
using kivo::testing::read_text;
using kivo::testing::TempDir;
using kivo::testing::write_text;
using Level = log::Level;

// The log target these tests match together with level and text, so a line with the right words
// logged under another target does not count.
constexpr const char* kTarget = "kivo_lib::commands";

// Background tasks on threads the test waits for.
class Tasks {
 public:
  // A std::thread destroyed while joinable ends the whole process, so a test that leaves early
  // through a failed ASSERT still has its threads joined here.
  ~Tasks() { join(); }
  // The returned function starts a thread at once and keeps a pointer to this object, so the
  // object must outlive each copy of it. The lock is needed because a command may start its task
  // from a thread other than the one that calls join or started.
  std::function<void(std::function<void()>)> runner() {
    return [this](std::function<void()> f) {
      std::lock_guard g(mutex_);
      threads_.emplace_back(std::move(f));
    };
  }
  // Takes the threads out under the lock and joins them after releasing it, so a task that starts
  // another one through runner does not deadlock. A thread added during the join is left for the
  // next call, and a second call with nothing new returns at once.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard g(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // Counts the threads started since the last join, whether they still run or not. After a join it
  // is 0 again, so tests that expect a count must read it before joining.
  std::size_t started() const {
    std::lock_guard g(mutex_);
    return threads_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Lowercase or not, the text is whatever Sha256 itself prints, so a pin made here compares equal
// to a digest the code under test makes from the same bytes.
std::string digest_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

// With the error code, a folder that does not exist gives an empty list and no exception, so an
// expected empty result holds both for an empty folder and for one never made. The names are
// sorted because directory iteration has no defined order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ModelCommands : public ::testing::Test {
 protected:
  // The network log is reached through free functions and not through the fixture, so entries left
  // by an earlier test in the same process must go before this one counts its own.
  ModelCommands() {
    network_log_clear();
    state = std::make_shared<AppState>(AppConfig{});
    app = std::make_shared<FakeAppHandle>(data.path());
    services.run_detached = tasks.runner();
    // Each model keeps its table entry and gets a loopback address: "base.en" is fetched from
    // /whisper/ggml-base.en.bin. A path the test has not given to the host is answered with 404.
    for (auto& m : services.whisper_models) m.url = host.url("/whisper/ggml-" + m.name + ".bin");
  }

  // Changes a copy of the settings and puts it back as a whole; std::nullopt returns downloads to
  // the data folder.
  void set_models_dir(std::optional<fs::path> dir) {
    AppConfig c = state->settings.copy();
    c.models_dir = std::move(dir);
    state->settings.replace(c);
  }

  // The folder under the app's data folder. It does not follow set_models_dir, which lets a test
  // tell the two places apart.
  fs::path models() const { return data / "models"; }

  // Starts a whisper download and waits for its task to end.
  std::expected<void, std::string> fetch(const std::string& name) {
    // The result is the command's own answer, which is a success even when the transfer later
    // fails; the outcome of the transfer is in the events. Joining first means those events and
    // the files are final when the caller looks at them.
    auto r = download_whisper_model(state, app, name, services);
    tasks.join();
    return r;
  }

  // Members are destroyed in reverse order, so tasks joins its threads while the host and the data
  // folder still exist. Moving either of them below tasks would let a running download lose its
  // server or its folder.
  FakeDownloadHost host;
  TempDir data;
  Tasks tasks;
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeAppHandle> app;
  ModelDownloadServices services;
};

// The stem is kept up to the last dot, so "ggml-base.en.bin" keeps its ".en" while "tokens.txt"
// loses ".txt". It follows that two files in one folder that differ just in the last extension
// share a part path.
TEST(ModelPartPath, ReplacesTheLastExtensionWithBinPart) {
  EXPECT_EQ(model_part_path("/m/ggml-base.bin"), fs::path("/m/ggml-base.bin.part"));
  EXPECT_EQ(model_part_path("/m/ggml-base.en.bin"), fs::path("/m/ggml-base.en.bin.part"));
  EXPECT_EQ(model_part_path("/m/x/tokens.txt"), fs::path("/m/x/tokens.bin.part"));
  EXPECT_EQ(model_part_path("/m/x/encoder.int8.onnx"), fs::path("/m/x/encoder.int8.bin.part"));
  EXPECT_EQ(model_part_path("/m/model"), fs::path("/m/model.bin.part"));
}

// The order matters beyond this test: others here reach models by index, with 0 for base, 1 for
// base.en and 2 for small.
TEST(WhisperModelTable, ListsTheFiveModelsOnTheHub) {
  const auto& t = whisper_model_table();
  ASSERT_EQ(t.size(), 5u);
  const char* names[] = {"base", "base.en", "small", "large-v3-turbo", "large-v3"};
  const std::uint64_t sizes[] = {148'000'000, 148'000'000, 488'000'000, 1'623'000'000, 3'095'000'000};
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].name, names[i]);
    EXPECT_EQ(t[i].size_bytes, sizes[i]);
    // Only the end of the address is compared, which ties each entry to the file of its own name;
    // the failing address is printed.
    EXPECT_TRUE(t[i].url.ends_with(std::string("/resolve/main/ggml-") + names[i] + ".bin")) << t[i].url;
  }
}

// The two files sit on either side of the limit: 1000 bytes is still treated as missing, 1001 as a
// model. The size in the list is the one from the table, 488,000,000 for small, and not the 1001
// bytes on disk.
TEST_F(ModelCommands, AModelCountsAsPresentFrom1001Bytes) {
  fs::create_directories(models());
  write_text(models() / "ggml-base.bin", std::string(1000, 'x'));
  write_text(models() / "ggml-small.bin", std::string(1001, 'x'));
  auto list = list_whisper_models(state, app, services);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "base");
  EXPECT_FALSE(list[0].downloaded);
  EXPECT_EQ(list[2].name, "small");
  EXPECT_TRUE(list[2].downloaded);
  EXPECT_EQ(list[2].size_bytes, 488'000'000u);
  // Despite its name, ensure_base_model looks at the model chosen in the settings: it is false
  // while the short base file is asked about and turns true once the setting names small, with
  // nothing changed on disk.
  EXPECT_FALSE(ensure_base_model(state, app));
  AppConfig c = state->settings.copy();
  c.whisper_model = "small";
  state->settings.replace(c);
  EXPECT_TRUE(ensure_base_model(state, app));
}

// The copy in the data folder has 2000 bytes and the served one 5000, so the sizes at the end tell
// which folder was written.
TEST_F(ModelCommands, WithAModelsFolderAModelInTheDataFolderStillCountsButDownloadsGoToTheModelsFolder) {
  TempDir own;
  set_models_dir(own.path());
  fs::create_directories(models());
  write_text(models() / "ggml-base.bin", std::string(2000, 'x'));
  EXPECT_TRUE(list_whisper_models(state, app, services)[0].downloaded);
  EXPECT_TRUE(ensure_base_model(state, app));

  host.serve_bytes("/whisper/ggml-base.bin", kivo::testing::ggml_model_bytes(5000));
  ASSERT_TRUE(fetch("base"));
  // The download lands in a "models" folder below the configured one, and the older copy in the
  // data folder is neither replaced nor removed.
  EXPECT_EQ(fs::file_size(own / "models" / "ggml-base.bin"), 5000u);
  EXPECT_EQ(fs::file_size(models() / "ggml-base.bin"), 2000u);
}

// The lookup is by exact text, so "Base" with a capital is as unknown as "medium", and an empty
// name is refused with nothing after the colon.
TEST_F(ModelCommands, RefusesANameNotInTheTableAndStartsNothing) {
  for (const char* name : {"Base", "medium", ""}) {
    auto r = download_whisper_model(state, app, name, services);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Unknown model: ") + name);
  }
  // The refusal comes from the command itself, before a task is handed to the runner, so the
  // caller learns of it from the answer and not from an event.
  EXPECT_EQ(tasks.started(), 0u);
}

// Both download commands need a target folder before they start a task, so they fail in their
// answer. Listing does not fail in the same state: it reports the models as not downloaded.
TEST_F(ModelCommands, WithoutADataFolderOrModelsFolderNothingIsWrittenAnywhere) {
  app->set_app_data_dir(std::nullopt);
  EXPECT_EQ(download_whisper_model(state, app, "base", services).error(), "Failed to get app data directory");
  EXPECT_EQ(download_live_models(state, app, services).error(), "Failed to get app data directory");
  EXPECT_EQ(tasks.started(), 0u);
  EXPECT_FALSE(list_whisper_models(state, app, services)[0].downloaded);
}

// A regular file stands where a folder would have to be, so creating "models" below it fails
// whoever runs the tests. Taking away write permission would not stop a privileged user.
TEST_F(ModelCommands, AModelsFolderThatCannotBeMadeFailsTheCommand) {
  write_text(data / "blocker", "a file");
  set_models_dir(data / "blocker");
  auto r = download_whisper_model(state, app, "base", services);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create models directory: ")) << r.error();
  auto live = download_live_models(state, app, services);
  ASSERT_FALSE(live);
  EXPECT_TRUE(live.error().ends_with(")")) << live.error();  // the system's text alone
  EXPECT_EQ(tasks.started(), 0u);
}

// The body is 2 MiB and 500 bytes and yields two progress events; the chunked test below sends 1
// MiB and 10 bytes and gets one. Bytes past the last full step therefore cause no event of their
// own, and the end is told by the completion event.
TEST_F(ModelCommands, DownloadsAWhisperModelWithProgressCompletionAndTheNetworkLog) {
  const std::string model = kivo::testing::ggml_model_bytes(2 * 1024 * 1024 + 500);
  host.serve_bytes("/whisper/ggml-base.en.bin", model);
  log::Capture logs;
  ASSERT_TRUE(fetch("base.en"));

  EXPECT_EQ(read_text(models() / "ggml-base.en.bin"), model);
  // The exact list also proves that the part file is gone, as it would stand beside the model
  // under the name model_part_path gives.
  EXPECT_EQ(files_in(models()), std::vector<std::string>{"ggml-base.en.bin"});
  auto progress = app->events_named(kModelDownloadProgressEvent);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].payload["model"], "base.en");
  EXPECT_EQ(progress[1].payload["total"], model.size());
  // Looking a key up says nothing about order, so the text is compared from its first character:
  // "model" must come first and "downloaded" second.
  EXPECT_EQ(progress[1].payload.dump().find("{\"model\":\"base.en\",\"downloaded\":"), 0u);
  auto complete = app->events_named(kModelDownloadCompleteEvent);
  ASSERT_EQ(complete.size(), 1u);
  // The completion payload is the bare model name as a JSON string, unlike the progress and error
  // payloads, which are objects.
  EXPECT_EQ(complete[0].payload, json::Ordered("base.en"));
  EXPECT_TRUE(app->events_named(kModelDownloadErrorEvent).empty());

  auto net = network_log_snapshot();
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].destination, host.url("/whisper/ggml-base.en.bin"));
  EXPECT_EQ(net[0].purpose, "Whisper model download (base.en)");
  EXPECT_EQ(net[0].method, "GET");
  EXPECT_EQ(net[0].status, std::optional<std::uint16_t>(200));
  EXPECT_TRUE(
      logs.contains(Level::info, kTarget, "Model base.en downloaded to " + (models() / "ggml-base.en.bin").string()));
  EXPECT_TRUE(list_whisper_models(state, app, services)[1].downloaded);
}

// A chunked reply carries no Content-Length, so the size is unknown while the body arrives and is
// sent as 0. Whoever shows the progress must not divide by it.
TEST_F(ModelCommands, AChunkedReplyReportsTotalZero) {
  FakeDownloadHost::File f;
  f.body = kivo::testing::ggml_model_bytes(1024 * 1024 + 10);
  f.chunked = true;
  host.serve("/whisper/ggml-small.bin", f);
  ASSERT_TRUE(fetch("small"));
  auto progress = app->events_named(kModelDownloadProgressEvent);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].payload["total"], 0u);
  EXPECT_EQ(app->events_named(kModelDownloadCompleteEvent).size(), 1u);
}

// Nothing is served under this address, so the host answers 404. The attempt still gets its
// network log entry with that status, and the error reaches both the page and the log, the latter
// with a longer prefix.
TEST_F(ModelCommands, ANotFoundReplyIsLoggedReportedAndLeavesNoFile) {
  log::Capture logs;
  ASSERT_TRUE(fetch("base"));  // the command answers; the task reports
  auto errors = app->events_named(kModelDownloadErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  // The whole text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(errors[0].payload.dump(), R"({"model":"base","error":"Download failed: HTTP 404 Not Found"})");
  EXPECT_TRUE(logs.contains(Level::err, kTarget, "Model download failed: Download failed: HTTP 404 Not Found"));
  auto net = network_log_snapshot();
  ASSERT_EQ(net.size(), 1u);
  EXPECT_EQ(net[0].status, std::optional<std::uint16_t>(404));
  EXPECT_TRUE(files_in(models()).empty());
  EXPECT_TRUE(app->events_named(kModelDownloadCompleteEvent).empty());
}

// Three ways a transfer can go wrong after a reply has begun. Each must end in one error event,
// and neither the model nor a part file may remain, or a later listing could take a fragment for a
// model.
TEST_F(ModelCommands, ACutBodyAnErrorPageAndAStallAreRefusedAndLeaveNoFile) {
  struct Case {
    const char* what;
    FakeDownloadHost::File file;
    std::string error_start;
    std::chrono::milliseconds idle_timeout = download::kIdleTimeout;
  };
  // The reply breaks off after 100,000 of its 300,000 bytes. What has arrived is far above the
  // 1001 bytes that make a file count as present, so keeping it would show the model as
  // downloaded.
  FakeDownloadHost::File cut;
  cut.body = kivo::testing::ggml_model_bytes(300'000);
  cut.cut_after = 100'000;
  // This reply is complete and comes with status 200, so neither the status nor the length gives
  // it away; the content has to be checked. At more than 5000 bytes it would also pass the size
  // test of the listing.
  FakeDownloadHost::File page;
  page.body = "<html><body>" + std::string(5000, ' ') + "Service busy</body></html>";
  page.content_type = "text/html";
  // The connection falls silent after 50,000 bytes. Its case shortens the idle timeout to 300 ms
  // so that the test need not sit through the default one.
  FakeDownloadHost::File stall;
  stall.body = kivo::testing::ggml_model_bytes(300'000);
  stall.stall_after = 50'000;
  const Case cases[] = {
      {"cut", cut, "Download error: "},
      {"error page with 200", page, "Downloaded file rejected: the file is not a whisper model"},
      {"stall", stall, "Download timed out: no data arrived for 300 ms", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set anew in each round, so a shortened timeout does not carry over to another case.
    services.idle_timeout = c.idle_timeout;
    // A new handle starts with no events, which keeps the count of one error per case exact.
    app = std::make_shared<FakeAppHandle>(data.path());
    host.serve("/whisper/ggml-base.bin", c.file);
    ASSERT_TRUE(fetch("base"));
    auto errors = app->events_named(kModelDownloadErrorEvent);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].payload["error"].get<std::string>().starts_with(c.error_start)) << errors[0].payload.dump();
    EXPECT_TRUE(files_in(models()).empty());
    EXPECT_FALSE(list_whisper_models(state, app, services)[0].downloaded);
  }
}

// The held reply keeps the first download unfinished while the second request is made, and waiting
// for the host to see the first request makes sure it is really under way. The second call gets a
// success although it starts no task.
TEST_F(ModelCommands, ASecondRequestForAModelOnItsWayStartsNothing) {
  FakeDownloadHost::File f;
  f.body = kivo::testing::ggml_model_bytes(4000);
  f.held = true;
  host.serve("/whisper/ggml-base.bin", f);
  ASSERT_TRUE(download_whisper_model(state, app, "base", services));
  ASSERT_TRUE(host.wait_for_requests("/whisper/ggml-base.bin", 1));
  EXPECT_TRUE(download_whisper_model(state, app, "base", services));  // answered like the first
  EXPECT_EQ(tasks.started(), 1u);
  // The release must come before the join, since the task is waiting for the reply that the host
  // holds back.
  host.release();
  tasks.join();
  EXPECT_EQ(host.count("/whisper/ggml-base.bin"), 1u);
  EXPECT_EQ(app->events_named(kModelDownloadCompleteEvent).size(), 1u);
  // Once it has ended, the model can be fetched again.
  ASSERT_TRUE(fetch("base"));
  // The second request reaches the host although the model is already on disk: asking for a model
  // that is present downloads it again.
  EXPECT_EQ(host.count("/whisper/ggml-base.bin"), 2u);
}

// Entry 0 is base. The first round has a digest that cannot match and must leave no file; the
// second pins the true digest and the true size of 3000 and must succeed. As the first round sends
// no completion event, the count of one belongs to the second.
TEST_F(ModelCommands, APinnedSizeOrDigestThatDoesNotMatchRefusesTheModel) {
  const std::string model = kivo::testing::ggml_model_bytes(3000);
  host.serve_bytes("/whisper/ggml-base.bin", model);
  services.whisper_models[0].pinned_sha256 = std::string(64, 'b');
  ASSERT_TRUE(fetch("base"));
  ASSERT_EQ(app->events_named(kModelDownloadErrorEvent).size(), 1u);
  EXPECT_TRUE(files_in(models()).empty());
  services.whisper_models[0].pinned_sha256 = digest_of(model);
  services.whisper_models[0].pinned_size = 3000;
  ASSERT_TRUE(fetch("base"));
  EXPECT_EQ(app->events_named(kModelDownloadCompleteEvent).size(), 1u);
}

// Goes from the download to a transcript: a model whose text is fixed in advance is built, served,
// fetched by the command and then loaded by the real program.
TEST_F(ModelCommands, ADownloadedScriptedModelRunsInTheRealWhisperCli) {
  const fs::path cli = KIVO_MODELS_TEST_WHISPER_CLI;
  // The program is an optional build product, so its absence skips the test and does not fail it.
  if (!fs::exists(cli)) GTEST_SKIP() << "whisper-cli is not built (scripts/deps/whisper-cli.sh)";
  // A tiny model leaves whisper-cli's threads nothing to do but spin-wait for each other, which on
  // a busy machine stretches a run of a fraction of a second past its limit.
  kivo::testing::EnvGuard passive_threads("OMP_WAIT_POLICY", "passive");
  TempDir work;
  // The checks inside leave the lambda and not the test when they fail, which is why it returns
  // nothing. Each program has two minutes, and its error output is added to the failure message.
  auto run = [](const fs::path& program, std::vector<std::string> args) {
    auto out =
        platform::run_collect(platform::Command{program, std::move(args), std::nullopt}, std::chrono::minutes(2));
    ASSERT_TRUE(out) << program << ": " << out.error().to_string();
    ASSERT_TRUE(out->status.success()) << program << " " << out->status.to_string() << "\n" << out->stderr_data;
  };
  run(KIVO_MODELS_TEST_PYTHON,
      {KIVO_WHISPER_MODEL_TOOL, (work / "scripted.bin").string(), "en", "0:1.5:Downloaded and heard."});
  // The scripted model is served under the name of base, so it passes the same content check as a
  // real one before it is put in place.
  host.serve_bytes("/whisper/ggml-base.bin", read_text(work / "scripted.bin"));
  ASSERT_TRUE(fetch("base"));
  ASSERT_EQ(app->events_named(kModelDownloadCompleteEvent).size(), 1u);
  EXPECT_TRUE(ensure_base_model(state, app));

  // Two seconds of a 440 Hz tone as 16 kHz mono 16-bit samples, the format whisper works on. -R
  // and -D keep the file the same from run to run. A tone holds no words, so the text found at the
  // end has to come from the model.
  run("sox", {"-R", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", (work / "a.wav").string(), "synth", "2", "sine",
              "440", "vol", "-20dB"});
  // -of takes the output path without its extension and -ojf writes the full JSON, so the result
  // is read from out.json.
  run(cli, {"-m", (models() / "ggml-base.bin").string(), "-f", (work / "a.wav").string(), "-ojf", "-of",
            (work / "out").string(), "-np"});
  EXPECT_NE(read_text(work / "out.json").find("Downloaded and heard."), std::string::npos);
}

// The live model set of the engine's tests, served by the host under the set's names.
class LiveModelDownload : public ModelCommands {
 protected:
  // Replaces the published set with one whose digests and sizes are taken from the generated
  // files, so the real verification runs against small files.
  LiveModelDownload() {
    const fs::path generated = KIVO_ENGINE_TEST_MODELS;
    // Left is the name in the set, right the generated file that stands in for it. The order gives
    // the indexes the tests use: 0 tokens, 1 decoder, 2 joiner, 3 encoder, and 4 for the speaker
    // model added last.
    const std::pair<const char*, const char*> files[] = {
        {"tokens.txt", "tokens.txt"},
        {"decoder.int8.onnx", "decoder.onnx"},
        {"joiner.int8.onnx", "joiner.onnx"},
        {"encoder.int8.onnx", "encoder.onnx"},
    };
    services.live_models.base_url = host.url("/live");
    services.live_models.entries.clear();
    for (const auto& [name, source] : files) {
      std::string bytes = read_text(generated / source);
      // An entry holds the path below the live folder, the address part that is appended to the
      // base, the digest and the size. The served path has to match base and address part
      // together, here /live/tokens.txt for the first.
      services.live_models.entries.push_back(
          {std::string(live::kSpeechModelDir) + "/" + name, std::string("/") + name, digest_of(bytes), bytes.size()});
      host.serve_bytes(std::string("/live/") + name, bytes);
      bodies.push_back(bytes);
    }
    // A whole address must begin "https://", which a loopback host cannot serve: here the speaker
    // model comes from the base too.
    std::string speaker = read_text(generated / "speaker.onnx");
    // Unlike the four speech files, this one lies directly in the live folder and not in the
    // speech model's own folder.
    services.live_models.entries.push_back(
        {live::kSpeakerModelFile, "/speaker.onnx", digest_of(speaker), speaker.size()});
    host.serve_bytes("/live/speaker.onnx", speaker);
    bodies.push_back(speaker);
  }

  fs::path live_dir() const { return live::live_model_dir(data.path()); }

  // The served bytes, at the same index as their entry in the set. A test that changes one has to
  // keep the digest, the size and the host in step.
  std::vector<std::string> bodies;
};

TEST_F(LiveModelDownload, FetchesOnlyTheMissingFilesAgainstTheirCombinedSize) {
  // An encoder large enough to cross two progress steps; its bytes need not load.
  bodies[3] = kivo::testing::ggml_model_bytes(2 * 1024 * 1024 + 100);
  // The digest, the size and the served body change together; with one of them left at its old
  // value the download would be refused.
  services.live_models.entries[3].sha256 = digest_of(bodies[3]);
  services.live_models.entries[3].size = bodies[3].size();
  host.serve_bytes("/live/encoder.int8.onnx", bodies[3]);
  fs::create_directories(live_dir() / live::kSpeechModelDir);
  // The tokens file is put there without its stamp, so it has to be recognised by its content. It
  // is then not requested, and it has a stamp at the end like the files that were fetched.
  write_text(live_dir() / services.live_models.entries[0].path, bodies[0]);
  ASSERT_TRUE(download_live_models(state, app, services));
  tasks.join();

  ASSERT_EQ(app->events_named(kModelDownloadCompleteEvent).size(), 1u) << app->events().size();
  EXPECT_EQ(app->events_named(kModelDownloadCompleteEvent)[0].payload, json::Ordered("live"));
  EXPECT_EQ(host.count("/live/tokens.txt"), 0u);
  // The total covers the four files still to fetch, entries 1 to 4, and leaves out the tokens file
  // already there.
  std::uint64_t missing = 0;
  for (std::size_t i = 1; i < 5; ++i) missing += bodies[i].size();
  auto progress = app->events_named(kModelDownloadProgressEvent);
  ASSERT_EQ(progress.size(), 2u);
  const std::uint64_t before_encoder = bodies[1].size() + bodies[2].size();
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].payload["model"], "live");
    EXPECT_EQ(progress[i].payload["total"], missing);
    const auto downloaded = progress[i].payload["downloaded"].get<std::uint64_t>();
    // Event 0 must report at least one step and event 1 at least two, which fails if the count
    // starts again with each file. The upper bound is decoder, joiner and encoder together,
    // because the second step is crossed before the speaker model begins.
    EXPECT_GE(downloaded, (i + 1) * download::kProgressStep);  // steps counted across the set
    EXPECT_LE(downloaded, before_encoder + bodies[3].size());
  }
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(read_text(live_dir() / services.live_models.entries[i].path), bodies[i]) << i;
    EXPECT_TRUE(fs::exists(live_dir() / (services.live_models.entries[i].path + live::kStampSuffix))) << i;
    EXPECT_TRUE(live::verify_live_model_file(live_dir(), services.live_models.entries[i])) << i;
  }
  auto net = network_log_snapshot();
  // One entry for each fetched file, in the order of the set: the decoder first and the speaker
  // model last.
  ASSERT_EQ(net.size(), 4u);
  EXPECT_EQ(net[0].purpose, "Live transcription model download (nemotron-streaming-en-0.6b-int8/decoder.int8.onnx)");
  EXPECT_EQ(net[3].destination, host.url("/live/speaker.onnx"));

  // The engine command is assembled from the verified files.
  live::LiveEngineSources sources{data / "kivo-live", services.live_models.entries, &sha256_file};
  auto command = live::live_engine_command(data.path(), true, sources);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->args.size(), 6u);
}

// None of the five files has a stamp, so they are checked by content. The single event is the
// completion: a page that asks for a set it already has still gets its answer, without progress
// before it.
TEST_F(LiveModelDownload, WithEveryFileValidCompletesAtOnceWithoutARequest) {
  fs::create_directories(live_dir() / live::kSpeechModelDir);
  for (std::size_t i = 0; i < 5; ++i) write_text(live_dir() / services.live_models.entries[i].path, bodies[i]);
  ASSERT_TRUE(download_live_models(state, app, services));
  tasks.join();
  EXPECT_EQ(app->events_named(kModelDownloadCompleteEvent).size(), 1u);
  EXPECT_TRUE(network_log_snapshot().empty());
  EXPECT_EQ(app->events().size(), 1u);
}

TEST_F(LiveModelDownload, AFileThatDoesNotMatchItsDigestStopsTheSetAndIsNotKept) {
  std::string wrong = bodies[1];
  // Flipping bits in one byte keeps the length, so the size check cannot notice it and the digest
  // has to.
  wrong[wrong.size() / 2] ^= 0x5a;
  host.serve_bytes("/live/decoder.int8.onnx", wrong);
  log::Capture logs;
  ASSERT_TRUE(download_live_models(state, app, services));
  tasks.join();
  const std::string message =
      "nemotron-streaming-en-0.6b-int8/decoder.int8.onnx did not match its published checksum and was removed. "
      "Try again.";
  auto errors = app->events_named(kModelDownloadErrorEvent);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (json::Ordered{{"model", "live"}, {"error", message}}));
  EXPECT_TRUE(logs.contains(Level::err, kTarget, "Live model download failed: " + message));
  EXPECT_TRUE(fs::exists(live_dir() / services.live_models.entries[0].path));
  // The tokens file came before the bad one and stays with its stamp, so another try need not
  // fetch it again. The decoder leaves neither a file, a part file nor a stamp.
  EXPECT_EQ(files_in(live_dir() / live::kSpeechModelDir),
            std::vector<std::string>({"tokens.txt", "tokens.txt.verified"}));
  // The joiner follows the decoder in the set and is not requested: the first failure ends the
  // run.
  EXPECT_EQ(host.count("/live/joiner.int8.onnx"), 0u);
  EXPECT_TRUE(app->events_named(kModelDownloadCompleteEvent).empty());
}

// One entry without a digest is enough to refuse the whole set, before a task starts and although
// the other four could be checked.
TEST_F(LiveModelDownload, ABuildWithoutPinnedDigestsRefusesToDownload) {
  services.live_models.entries[2].sha256.clear();
  auto r = download_live_models(state, app, services);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Live transcription models cannot be downloaded")) << r.error();
  EXPECT_EQ(tasks.started(), 0u);
}

// The keys are the names under which a page passes its arguments, so a renamed key breaks its
// callers. Note that the live download takes "app" where the other three take "appHandle".
TEST(ModelCommandTable, RegistersTheFourCommands) {
  const Table& t = command_table();
  struct Case {
    const char* name;
    Runs runs;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"list_whisper_models", Runs::Sync, {"state", "appHandle"}},
      {"ensure_base_model", Runs::Sync, {"state", "appHandle"}},
      {"download_whisper_model", Runs::Async, {"state", "appHandle", "modelName"}},
      {"download_live_models", Runs::Async, {"state", "app"}},
  };
  for (const auto& c : cases) {
    const Command* cmd = t.find(c.name);
    ASSERT_NE(cmd, nullptr) << c.name;
    EXPECT_EQ(cmd->runs, c.runs) << c.name;
    std::vector<std::string> keys;
    for (const auto& a : cmd->args) keys.push_back(a.key);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

// The dispatcher uses the commands' own services and not the fixture's loopback ones, so the calls
// here stay with what is decided locally: the disk is read, and the one download names a model
// that is refused before a request.
TEST(ModelCommandTable, AnswersThroughTheDispatcher) {
  TempDir data;
  fs::create_directories(data / "models");
  write_text(data / "models" / "ggml-base.bin", std::string(1500, 'x'));
  auto state = std::make_shared<AppState>(AppConfig{});
  auto app = std::make_shared<FakeAppHandle>(data.path());
  Dispatcher d(state, app);
  // Inside kivo the name testing means the project's own namespace, which is why gtest's classes
  // are written with a leading ::testing in these files.
  auto list = testing::call(d, "list_whisper_models");
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->starts_with(R"([{"name":"base","size_bytes":148000000,"downloaded":true},)")) << *list;
  EXPECT_EQ(testing::resolved(testing::call(d, "ensure_base_model")), "true");
  EXPECT_EQ(testing::rejection(testing::call(d, "download_whisper_model", R"({"modelName":"medium"})")),
            "Unknown model: medium");
}

}  // namespace
}  // namespace kivo::commands
