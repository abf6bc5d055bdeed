/*
 * Runs the model and engine download, with its status and readiness checks, against a loopback
 * host that serves five small bodies and an engine. SetUp fills `services` with digests and sizes
 * computed from those bodies, and a test then changes `services` or one served path before it
 * starts the download. `run()` has finished when it returns, so events, files and request counts
 * can be read at once, while a download started through the command has to be waited for. The
 * models come first and the engine last, and the first failure ends the download with a single
 * error event. The tests without the fixture cover percent steps, command registration and the
 * rules for which files count as present.
 */
#include "commands/diarisation.h"

#include <gtest/gtest.h>

#include <memory>

#include "app.h"
#include "commands/call.h"
#include "commands/dispatcher.h"
#include "commands/table.h"
#include "diarisation/engine_fixture.h"
#include "network_log.h"
#include "support/fake_app_handle.h"
#include "support/fake_download_host.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeAppHandle;
using kivo::testing::FakeDownloadHost;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// Repeats 23 consecutive characters starting at `seed`, so bodies with different seeds differ from
// the first byte and a file stored under the wrong name would be noticed.
std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// The five model files with their bodies, pinned to them, and the engine on a loopback host.
class DiarisationDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is not part of the fixture, and tests count its entries exactly, so entries from an
    // earlier test must go first.
    network_log_clear();
    models = data / kDiarisationModelsFolder;
    fs::create_directories(models);
    // One size per row of `diarisation_model_files()`, in its order. Rows 1 and 3 are the
    // pytorch_model.bin files, which count as present only above 1000 bytes, so theirs have to be
    // large for a finished download to read as ready.
    const std::size_t sizes[] = {300, 5000, 200, 4000, 250};
    char seed = 'a';
    for (std::size_t i = 0; i < diarisation_model_files().size(); ++i) {
      // A copy, so the built-in table keeps its own digest and size while the test row gets those
      // of the body served here.
      auto row = diarisation_model_files()[i];
      bodies[row.file] = bytes_of(sizes[i], seed++);
      row.sha256 = kivo::testing::sha256_hex(bodies[row.file]);
      row.size = sizes[i];
      services.model_files.push_back(row);
      host.serve_bytes("/diarisation-models/" + row.file, bodies[row.file]);
    }
    services.models_base_url = host.url("/diarisation-models");
    engine = bytes_of(3000, 'E');
    // Kept as a member so that a test can change the size or the digest and write a new manifest
    // from it.
    engine_binary = kivo::testing::binary_for(engine, host.url("/diarisation-server/v1/engine"));
    services.manifest = kivo::testing::manifest_text("v1", {{diarisation::kServerPlatformKey, engine_binary}});
    host.serve_bytes("/diarisation-server/v1/engine", engine);
    // The version is part of the path, so it has to be the "v1" that the manifest names.
    install = diarisation::diarisation_server_install_path(data.path(), "v1");
  }

  // Calls the download task itself rather than the command that starts it, so nothing has to be
  // waited for.
  void run() { diarisation_download_task(*app, models, data.path(), services); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.name);
    return out;
  }

  // Checks that the download ended in exactly one error and no completion, then returns the
  // error's payload. With no error event it returns a null value instead of reading past the end
  // of the list.
  json::Ordered only_error() const {
    auto errors = app->events_named(kDiarisationErrorEvent);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(app->events_named(kDiarisationCompleteEvent).empty());
    return errors.empty() ? json::Ordered() : errors[0].payload;
  }

  // Sums the requests for all model files and the engine; a full download makes six.
  std::size_t requests() const {
    std::size_t n = host.count("/diarisation-server/v1/engine");
    for (const auto& row : services.model_files) n += host.count("/diarisation-models/" + row.file);
    return n;
  }

  // Declared before `app`, whose initialiser takes its path: members are initialised in the order
  // they are declared.
  TempDir data;
  fs::path models;
  fs::path install;
  FakeDownloadHost host;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>(data.path());
  // Starts with no model files, so the download uses only the rows SetUp adds and none of the
  // built-in ones.
  DiarisationServices services{.model_files = {}};
  std::map<std::string, std::string> bodies;
  std::string engine;
  diarisation::PlatformBinary engine_binary;
};

TEST_F(DiarisationDownload, FetchesEveryModelFileAndThenTheEngineIntoPlace) {
  log::Capture capture;
  run();
  for (const auto& row : services.model_files) {
    EXPECT_EQ(kivo::testing::read_text(models / row.file), bodies[row.file]) << row.file;
    // The part file takes the place of the extension: pytorch_model.bin is received as
    // pytorch_model.part. None may be left after a success.
    EXPECT_FALSE(fs::exists(fs::path(models / row.file).replace_extension("part"))) << row.file;
  }
  EXPECT_EQ(kivo::testing::read_text(install), engine);
  // The engine is a program to be started, so a plain copy of its bytes is not enough: the owner
  // must be allowed to execute it.
  EXPECT_NE(fs::status(install).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(event_names().back(), kDiarisationCompleteEvent);
  EXPECT_TRUE(app->events_named(kDiarisationErrorEvent).empty());
  EXPECT_TRUE(capture.contains(log::Level::info, "kivo_lib::commands",
                               "Diarisation models and engine downloaded successfully"));

  // Each model file: one event at 0 of 0 before its request; the small engine: one at its first
  // piece and one per percent after it.
  auto progress = app->events_named(kDiarisationProgressEvent);
  // Five events for the model files and at least one for the engine.
  ASSERT_GE(progress.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(progress[i].payload.dump(),
              R"({"file":")" + services.model_files[i].file + R"(","status":"downloading","downloaded":0,"total":0})");
  }
  EXPECT_EQ(progress.back().payload.dump(),
            R"({"file":"Speaker identification engine","status":"downloading","downloaded":3000,"total":3000})");

  auto log = network_log_snapshot();
  // One entry per request in the order they were made, so index 1 is the second model file and
  // index 5 the engine.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1].purpose, "Diarisation model download (segmentation-3.0/pytorch_model.bin)");
  EXPECT_EQ(log[1].destination, services.models_base_url + "/segmentation-3.0/pytorch_model.bin");
  EXPECT_EQ(log[5].purpose, "Speaker identification engine download");
  EXPECT_EQ(log[5].status, 200);
}

TEST_F(DiarisationDownload, CompletesAtOnceWhenEverythingIsInPlace) {
  for (const auto& row : services.model_files) {
    fs::create_directories(models / row.sub_directory);
    // These bytes do not match the pinned digests, yet nothing is fetched: a model file already on
    // disk is judged by its size. The engine below is written with its true content, because it is
    // checked against the manifest.
    write_text(models / row.file, bytes_of(1001, 'z'));
  }
  fs::create_directories(install.parent_path());
  write_text(install, engine);
  run();
  // Completion is the only event; files that are already there send no progress.
  EXPECT_EQ(event_names(), std::vector<std::string>{kDiarisationCompleteEvent});
  EXPECT_EQ(requests(), 0u);
}

TEST_F(DiarisationDownload, FetchesAModelFileOfAThousandBytesAgainButNotOneOfMore) {
  const auto& thousand = services.model_files[1];      // segmentation-3.0/pytorch_model.bin
  const auto& thousand_one = services.model_files[3];  // wespeaker-.../pytorch_model.bin
  for (const auto* row : {&thousand, &thousand_one}) fs::create_directories(models / row->sub_directory);
  write_text(models / thousand.file, bytes_of(1000, 'q'));
  write_text(models / thousand_one.file, bytes_of(1001, 'q'));
  // The limit itself does not count: 1000 bytes is too small and 1001 is enough.
  EXPECT_FALSE(diarisation_model_file_present(models / thousand.file));
  EXPECT_TRUE(diarisation_model_file_present(models / thousand_one.file));
  run();
  EXPECT_EQ(host.count("/diarisation-models/" + thousand.file), 1u);
  // The larger file is left as it is, although its content is not what the host would have served.
  EXPECT_EQ(host.count("/diarisation-models/" + thousand_one.file), 0u);
  EXPECT_EQ(kivo::testing::read_text(models / thousand.file), bodies[thousand.file]);
}

TEST_F(DiarisationDownload, StopsAtANotFoundSecondFileAndLeavesTheEngineAlone) {
  FakeDownloadHost::File missing;
  missing.status = 404;
  missing.body = "gone";
  // Replaces the body SetUp served at this path, so the first file still succeeds and the second
  // one fails.
  host.serve("/diarisation-models/" + services.model_files[1].file, missing);
  run();
  EXPECT_EQ(only_error().dump(), R"({"file":"segmentation-3.0/pytorch_model.bin","error":"HTTP 404"})");
  // A failure later in the list does not remove the files that were already put in place.
  EXPECT_TRUE(fs::exists(models / services.model_files[0].file));
  EXPECT_EQ(host.count("/diarisation-server/v1/engine"), 0u);
  auto log = network_log_snapshot();
  // The failed request is logged too, with its status, and no request follows it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].status, 404);
}

TEST_F(DiarisationDownload, RefusesAModelFileWithoutAPinOrWithTheWrongDigest) {
  // The first row loses its pin, and the refusal comes before its request, so the host sees no
  // request at all.
  services.model_files[0].sha256.clear();
  run();
  EXPECT_EQ(only_error()["error"],
            "No pinned checksum for speaker-diarization-3.1/config.yaml in this build; it was not downloaded");
  EXPECT_EQ(requests(), 0u);

  // A new handle, because the old one still holds the error of the first run and `only_error()`
  // accepts exactly one.
  app = std::make_shared<FakeAppHandle>(data.path());
  // A well-formed digest of other content: this time the file is requested, and it is refused only
  // once its bytes have been hashed.
  services.model_files[0].sha256 = kivo::testing::sha256_hex("something else");
  run();
  const std::string error = only_error()["error"];
  EXPECT_TRUE(error.starts_with("Downloaded file rejected: SHA-256 ")) << error;
  EXPECT_FALSE(fs::exists(models / services.model_files[0].file));
  EXPECT_FALSE(fs::exists(models / "speaker-diarization-3.1" / "config.part"));
}

TEST_F(DiarisationDownload, ABodyCutMidwayLeavesNoPartFile) {
  FakeDownloadHost::File cut;
  cut.body = bodies[services.model_files[1].file];
  // The connection ends after 1000 of the 5000 bytes. That can show up as a transfer error or as a
  // body that is too short, so either message is accepted below.
  cut.cut_after = 1000;
  host.serve("/diarisation-models/" + services.model_files[1].file, cut);
  run();
  const std::string error = only_error()["error"];
  EXPECT_TRUE(error.starts_with("Download error: ") || error.starts_with("Download incomplete: ")) << error;
  EXPECT_FALSE(fs::exists(models / "segmentation-3.0" / "pytorch_model.part"));
  EXPECT_FALSE(fs::exists(models / "segmentation-3.0" / "pytorch_model.bin"));
}

TEST_F(DiarisationDownload, ADownloadThatGoesQuietTimesOut) {
  FakeDownloadHost::File stalls;
  stalls.body = bodies[services.model_files[0].file];
  // Ten of the 300 bytes arrive and then nothing more, with the connection still open.
  stalls.stall_after = 10;
  host.serve("/diarisation-models/" + services.model_files[0].file, stalls);
  // Shortened so that the test ends quickly; the error text repeats this value.
  services.idle_timeout = std::chrono::milliseconds(300);
  run();
  EXPECT_EQ(only_error()["error"], "Download timed out: no data arrived for 300 ms");
  EXPECT_FALSE(fs::exists(models / "speaker-diarization-3.1" / "config.part"));
}

TEST_F(DiarisationDownload, DeletesAnEngineThatFailsItsIntegrityCheck) {
  // 400 bytes where the manifest says 1000.
  engine_binary.size = 1000;
  // The manifest is text made in SetUp from the old values, so it has to be written again for the
  // new size to count.
  services.manifest = kivo::testing::manifest_text("v1", {{diarisation::kServerPlatformKey, engine_binary}});
  FakeDownloadHost::File short_engine;
  short_engine.body = bytes_of(400, 'E');
  // Four pieces of 100 bytes against a total of 1000 make steps of 10, 20, 30 and 40 percent.
  short_engine.piece = 100;
  host.serve("/diarisation-server/v1/engine", short_engine);
  run();
  EXPECT_EQ(
      only_error().dump(),
      R"({"file":"Speaker identification engine","error":"Downloaded speaker identification engine failed its integrity check"})");
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(fs::exists(fs::path(install).replace_extension("part")));
  std::vector<std::uint64_t> engine_progress;
  for (const auto& e : app->events_named(kDiarisationProgressEvent)) {
    // The model files report through the same event with a total of 0, so only the engine's
    // entries are looked at.
    if (e.payload["file"] == kDiarisationEngineLabel) {
      // The total is the manifest's 1000, not the 400 bytes the host really sends.
      EXPECT_EQ(e.payload["total"], 1000u);
      engine_progress.push_back(e.payload["downloaded"]);
    }
  }
  ASSERT_FALSE(engine_progress.empty());
  // Everything received was reported before the check refused the file.
  EXPECT_EQ(engine_progress.back(), 400u);
}

TEST(EnginePercent, SendsOncePerWholePercentAndAlwaysForTheFirstPiece) {
  EnginePercent percent(1000);
  std::vector<std::uint64_t> sent;
  for (std::uint64_t received = 100; received <= 400; received += 100) {
    // `due` remembers what it last sent, so each call changes the answer of the next and the calls
    // have to follow the order of arrival.
    if (percent.due(received)) sent.push_back(received * 100 / 1000);
  }
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{10, 20, 30, 40}));

  EnginePercent fine(1000);
  EXPECT_TRUE(fine.due(3));   // 0 %: the first piece always sends
  EXPECT_FALSE(fine.due(9));  // still 0 %
  EXPECT_TRUE(fine.due(10));  // 1 %
  // With a total of 0 there is no percentage to work out: the first piece is sent, and later ones
  // are not.
  EnginePercent empty(0);
  EXPECT_TRUE(empty.due(5));
  EXPECT_FALSE(empty.due(50));
}

TEST_F(DiarisationDownload, ReportsAnEngineThisPlatformHasNoEntryFor) {
  // Leaves the manifest with an entry for a single other platform. The result expected below holds
  // where the tests run on a platform with a different key.
  services.manifest = kivo::testing::manifest_text("v1", {{"aarch64-apple-darwin", engine_binary}});
  run();
  EXPECT_EQ(
      only_error().dump(),
      R"({"file":"Speaker identification engine","error":"Speaker identification isn't available on this platform yet"})");
  // The missing engine is reported only after the model files were fetched, and they stay in
  // place.
  for (const auto& row : services.model_files) EXPECT_TRUE(fs::exists(models / row.file)) << row.file;
  EXPECT_EQ(host.count("/diarisation-server/v1/engine"), 0u);
}

TEST_F(DiarisationDownload, RunsOneDownloadPerFolderAtATime) {
  FakeDownloadHost::File held;
  held.body = bodies[services.model_files[0].file];
  // The host keeps the answer back until `release()`, which holds the first download in its first
  // file.
  held.held = true;
  host.serve("/diarisation-models/" + services.model_files[0].file, held);
  ASSERT_TRUE(download_diarisation_models(app, services));
  // Makes sure the first download has really begun before the second call is made.
  ASSERT_TRUE(host.wait_for_requests("/diarisation-models/" + services.model_files[0].file, 1));
  ASSERT_TRUE(download_diarisation_models(app, services));  // answers, starts nothing
  host.release();
  ASSERT_TRUE(app->wait_for_event(kDiarisationCompleteEvent));
  // One request and one completion for two calls: the second neither joined in with its own events
  // nor waited to run afterwards.
  EXPECT_EQ(host.count("/diarisation-models/" + services.model_files[0].file), 1u);
  EXPECT_EQ(app->events_named(kDiarisationCompleteEvent).size(), 1u);
  // Once it is done, a new download may start (and finds everything in place).
  ASSERT_TRUE(download_diarisation_models(app, services));
  ASSERT_TRUE(app->wait_for_event(kDiarisationCompleteEvent, 2));
  // Five model files and the engine, all from the first download; the third call added none.
  EXPECT_EQ(requests(), 6u);
}

// `supported` depends on the manifest alone and is true before anything is fetched, while `ready`
// also needs the files on disk.
TEST_F(DiarisationDownload, StatusTellsSupportAndReadinessApart) {
  auto status = diarisation_status(app, services);
  ASSERT_TRUE(status);
  EXPECT_EQ(answer_json(*status).dump(), R"({"ready":false,"supported":true})");

  run();
  EXPECT_EQ(answer_json(*diarisation_status(app, services)).dump(), R"({"ready":true,"supported":true})");
  EXPECT_EQ(diarisation_ready(app, services), true);

  // Models present but the engine changed on disk.
  write_text(install, engine + "x");
  EXPECT_EQ(diarisation_ready(app, services), false);
  EXPECT_EQ(answer_json(*diarisation_status(app, services)).dump(), R"({"ready":false,"supported":true})");

  DiarisationServices elsewhere = services;
  elsewhere.manifest = kivo::testing::manifest_text("v1", {{"aarch64-apple-darwin", engine_binary}});
  EXPECT_EQ(answer_json(*diarisation_status(app, elsewhere)).dump(), R"({"ready":false,"supported":false})");
  diarisation::PlatformBinary bad = engine_binary;
  // One character short of a full digest. The bad entry belongs to another platform and this
  // platform's own is good, yet support is lost, so one malformed entry spoils the whole manifest.
  bad.sha256.pop_back();
  elsewhere.manifest = kivo::testing::manifest_text(
      "v1", {{diarisation::kServerPlatformKey, engine_binary}, {"aarch64-apple-darwin", bad}});
  EXPECT_EQ(answer_json(*diarisation_status(app, elsewhere)).dump(), R"({"ready":false,"supported":false})");
}

TEST(DiarisationCommands, NeedTheApplicationDataFolder) {
  // A handle with no data folder. Both commands give the same error, and starting a download
  // reports it in its answer and not as an event.
  auto app = std::make_shared<FakeAppHandle>(std::nullopt);
  EXPECT_EQ(diarisation_ready(app).error(), "Failed to get app data directory");
  EXPECT_EQ(download_diarisation_models(app).error(), "Failed to get app data directory");
}

TEST(DiarisationCommands, AreRegisteredAsAsynchronousCommandsOfTheAppHandle) {
  for (const char* name : {"diarisation_status", "ensure_diarisation_models", "download_diarisation_models"}) {
    const Command* c = command_table().find(name);
    // Stops the test here if the name is missing, since the next lines read through the pointer.
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->runs, Runs::Async) << name;
    EXPECT_FALSE(c->reads_arguments()) << name;
  }
}

TEST(DiarisationModels, CountOnlyFilesPastTheirThreshold) {
  TempDir dir;
  const fs::path models = dir.path();
  for (const char* sub : {"speaker-diarization-3.1", "segmentation-3.0", "wespeaker-voxceleb-resnet34-LM"})
    fs::create_directories(models / sub);
  // One byte is enough for the configuration file, while the two .bin files need more than 1000.
  // No other file is written in this test, so these three alone decide whether the models are
  // present.
  write_text(models / "speaker-diarization-3.1/config.yaml", "x");
  write_text(models / "segmentation-3.0/pytorch_model.bin", bytes_of(1001, 'a'));
  EXPECT_FALSE(diarisation_models_present(models));
  fs::create_directories(models / "wespeaker-voxceleb-resnet34-LM/pytorch_model.bin");  // a folder
  EXPECT_FALSE(diarisation_models_present(models));
  // The empty folder has to go before a file of the same name can be written.
  fs::remove(models / "wespeaker-voxceleb-resnet34-LM/pytorch_model.bin");
  write_text(models / "wespeaker-voxceleb-resnet34-LM/pytorch_model.bin", bytes_of(1001, 'b'));
  EXPECT_TRUE(diarisation_models_present(models));
  // Empties the file without removing it: an empty configuration does not count, and one file that
  // fails makes the whole set absent.
  write_text(models / "speaker-diarization-3.1/config.yaml", "");
  EXPECT_FALSE(diarisation_models_present(models));
}

}  // namespace
}  // namespace kivo::commands
