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
#include "commands/models.h"
#include "commands/transcript.h"
#include "config.h"
#include "live/feed.h"
#include "live/session.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/ffmpeg_support.h"
#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

using testing::mode_of;
using testing::Victim;


// What stands in a recording folder in place of the file a reader wants.
enum class Intruder { Pipe, Folder, LinkToPipe };

void plant(Intruder what, const fs::path& at) {
  switch (what) {
    case Intruder::Pipe:
      testing::make_fifo(at);
      break;
    case Intruder::Folder:
      fs::create_directory(at);
      break;
    case Intruder::LinkToPipe:
      testing::make_fifo(at.parent_path() / ".pipe");
      fs::create_symlink(at.parent_path() / ".pipe", at);
      break;
  }
}

void release(const fs::path& at) {
  testing::release_fifo(at);
  testing::release_fifo(at.parent_path() / ".pipe");
}

TEST(UntrustedFiles, EveryReaderAnswersWithItsErrorWhenAPipeFolderOrLinkToAPipeStandsInPlaceOfItsFile) {
  struct Reader {
    const char* file;
    // Whether the reader answered with its failure (or, for the settings, the defaults).
    std::function<bool(const fs::path& folder)> refused;
  };
  const Reader readers[] = {
      {"metadata.json", [](const fs::path& f) { return !load_recording_metadata(f / "metadata.json"); }},
      {"config.json", [](const fs::path& f) { return load_config(f) == AppConfig{}; }},
      {"_recording_mic.wav", [](const fs::path& f) { return !audio::wav_duration(f / "_recording_mic.wav"); }},
      {"ggml-base.bin", [](const fs::path& f) { return !commands::check_ggml_model(f / "ggml-base.bin"); }},
      {"live.jsonl", [](const fs::path& f) { return !live::save_live_transcript(f); }},
      {"transcript.json",
       [](const fs::path& f) {
         AppConfig config;
         config.storage_dir = f.parent_path().parent_path();
         auto state = std::make_shared<AppState>(config);
         return !commands::get_transcript(state, f.filename().string());
       }},
  };
  for (Intruder what : {Intruder::Pipe, Intruder::Folder, Intruder::LinkToPipe}) {
    for (const auto& r : readers) {
      TempDir root;
      const fs::path folder = root / "recordings" / "2025-12-01_10-00-00";
      fs::create_directories(folder);
      plant(what, folder / r.file);
      bool refused = false;
      const bool answered = testing::returns_within(
          3s, [&] { refused = r.refused(folder); }, [&] { release(folder / r.file); });
      ASSERT_TRUE(answered) << r.file << " (case " << static_cast<int>(what) << ") was waited on";
      EXPECT_TRUE(refused) << r.file << " (case " << static_cast<int>(what) << ")";
    }
  }
}

TEST(UntrustedFiles, APipeNamedMetadataJsonInOneRecordingDoesNotHoldUpTheListing) {
  TempDir root;
  const fs::path recordings = root / "recordings";
  fs::create_directories(recordings / "2025-12-01_10-00-00");
  RecordingMetadata kept = new_recording_metadata();
  kept.detected_app = "Zoom";
  ASSERT_TRUE(save_recording_metadata(kept, recordings / "2025-12-01_10-00-00" / "metadata.json"));
  fs::create_directories(recordings / "2025-12-02_10-00-00");
  testing::make_fifo(recordings / "2025-12-02_10-00-00" / "metadata.json");

  std::expected<std::vector<RecordingEntry>, IoError> listed;
  ASSERT_TRUE(testing::returns_within(
      3s, [&] { listed = scan_recordings(root.path()); },
      [&] { testing::release_fifo(recordings / "2025-12-02_10-00-00" / "metadata.json"); }));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& entry : *listed) {
    if (entry.path.filename() == "2025-12-01_10-00-00") {
      EXPECT_EQ(entry.metadata.detected_app, std::optional<std::string>("Zoom"));
    } else {
      // The pipe's folder is listed as one whose record cannot be read: a fresh record.
      EXPECT_FALSE(entry.metadata.detected_app);
      EXPECT_FALSE(entry.metadata.duration_seconds);
    }
  }
  EXPECT_EQ(fs::symlink_status(recordings / "2025-12-02_10-00-00" / "metadata.json").type(), fs::file_type::fifo);
}

TEST(UntrustedFiles, ALinkInPlaceOfTheLiveFeedIsNotWrittenThrough) {
  Victim victim;
  TempDir storage;
  fs::create_symlink(victim.file, storage / "live-current.jsonl");
  auto feed = live::start_live_feed(storage.path(), "2025-12-01_10-00-00");
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error(), "create " + (storage / "live-current.jsonl").string() +
                              ": Too many levels of symbolic links (os error 40)");
  victim.expect_untouched();
  EXPECT_TRUE(fs::is_symlink(storage / "live-current.jsonl"));
}

TEST(UntrustedFiles, ALinkInPlaceOfTheLiveTranscriptOrAWorkWavIsNotWrittenThrough) {
  Victim victim;
  TempDir folder;
  fs::create_symlink(victim.file, folder / "live.jsonl");
  {
    auto appender = live::LiveJsonlAppender::open(folder.path());
    ASSERT_TRUE(appender);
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
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "_recording_mic.wav")));
}

TEST(UntrustedFiles, AnEncodeDoesNotWriteThroughALinkAtItsOutputNames) {
  Victim victim;
  TempDir folder;
  ASSERT_TRUE(testing::generate_audio("sine=frequency=440:sample_rate=48000", 0.5, folder / "in.wav"));
  fs::create_symlink(victim.file, audio::partial_output_path(folder / "audio_mic.m4a"));
  fs::create_symlink(victim.file, folder / "_whisper_mic.wav");
  const auto ffmpeg = testing::system_ffmpeg();
  auto encoded = audio::encode_m4a(folder / "in.wav", folder / "audio_mic.m4a", ffmpeg);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  auto resampled = audio::resample_16k_mono(folder / "in.wav", folder / "_whisper_mic.wav", ffmpeg);
  ASSERT_TRUE(resampled) << resampled.error().to_string();
  victim.expect_untouched();
  EXPECT_EQ(fs::symlink_status(folder / "audio_mic.m4a").type(), fs::file_type::regular);
  EXPECT_EQ(fs::symlink_status(folder / "_whisper_mic.wav").type(), fs::file_type::regular);
  EXPECT_GT(testing::probe_duration(folder / "audio_mic.m4a"), 0.4);
}

}  // namespace
}  // namespace kivo
