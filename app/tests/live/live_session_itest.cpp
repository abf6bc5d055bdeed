// A whole live call through the built kivo-live on generated models: both tracks framed onto its
// input, its phrases back on the recording's time line, live.jsonl saved as the transcript.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/wav_read.h"
#include "live/engine.h"
#include "live/feed.h"
#include "live/session.h"
#include "live/setup.h"
#include "live/steering.h"
#include "storage/metadata.h"
#include "storage/transcript.h"
#include "support/fake_ollama.h"
#include "support/test_support.h"
#include "util/sha256.h"

namespace kivo::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::read_text;
using kivo::testing::TempDir;

// The folder comes from a macro set by the build, not from the working directory.
const fs::path kData = KIVO_ENGINE_TEST_DATA;

// Keeps the transcript payloads for the test to read. Emission may happen on a session thread, so
// both methods take the mutex, and reading returns a copy.
class EventLog final : public EventSink {
 public:
  void emit(std::string_view event, const json::Ordered& payload) override {
    std::lock_guard g(mutex_);
    // Other events are ignored. The conversion from the ordered form sorts the keys, so the checks
    // on these payloads go by key.
    if (event == kLiveTranscriptEvent) payloads_.push_back(nlohmann::json(payload));
  }
  std::vector<nlohmann::json> payloads() {
    std::lock_guard g(mutex_);
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::vector<nlohmann::json> payloads_;
};

// The generated models under the names of the live model table, with the digests of these files.
LiveEngineSources lay_out_models(const fs::path& models_base) {
  const fs::path live_dir = live_model_dir(models_base);
  // Files are matched to the table by position alone, so the order here has to follow the table's
  // entries and the list must be at least as long.
  const std::vector<std::pair<const char*, const char*>> from = {{"tokens.txt", "tokens.txt"},
                                                                 {"decoder.onnx", "decoder"},
                                                                 {"joiner.onnx", "joiner"},
                                                                 {"encoder.onnx", "encoder"},
                                                                 {"speaker.onnx", kSpeakerModelFile}};
  // The entries start empty and are filled below, one for each file copied; the digest function is
  // handed over as a pointer.
  LiveEngineSources sources{fs::path(KIVO_BUILT_BIN_DIR) / "kivo-live", {}, &sha256_file};
  const auto& table = live_model_set().entries;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A copy, so the shared table itself stays unchanged.
    LiveModelEntry entry = table[i];
    const fs::path target = live_dir / entry.path;
    fs::create_directories(target.parent_path());
    fs::copy_file(kData / "models" / from[i].first, target);
    // The path stays the table's, but size and digest are taken from the copied file, because the
    // table's values cannot describe a generated one.
    entry.size = fs::file_size(target);
    entry.sha256 = sha256_file(target).value();
    sources.entries.push_back(entry);
  }
  return sources;
}

// The samples are passed on as read, with no resampling or mixing, so a file that is not 16 kHz
// mono is reported here.
std::vector<float> speech(const char* name) {
  auto wav = audio::testing::read_wav(kData / "speech" / name);
  EXPECT_TRUE(wav.ok && wav.rate == 16000 && wav.channels == 1) << name;
  return wav.samples;
}

// Pushes a track in 0.16-s chunks stamped from `offset`, as the live worker does.
void feed(LiveFeeder& feeder, const std::vector<float>& samples, double offset) {
  for (std::size_t at = 0; at < samples.size(); at += kLiveChunkSamples) {
    // The last chunk may be shorter than the others; the minimum keeps the range inside the
    // samples. With an offset of 1.20 the first chunk is stamped 1.20 and the second 1.36.
    const std::size_t n = std::min(kLiveChunkSamples, samples.size() - at);
    feeder.push(LiveChunk{std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                             samples.begin() + static_cast<std::ptrdiff_t>(at + n)),
                          offset + static_cast<double>(at) / kLiveRate});
  }
}

// The call of both tracks' speech: the remote side from 1.2 s, then the stop of the recording.
void play_call(std::unique_ptr<LiveSessionHandle> session) {
  // The pair comes with the system side first and the microphone second.
  auto [system, mic] = session->take_feeders();
  // The remote track runs on its own thread so that both tracks arrive side by side. The lambda
  // takes ownership of its feeder.
  std::thread remote([&, s = std::move(system)]() mutable {
    feed(*s, speech("two_phrases.wav"), 1.20);
    s->finish();
  });
  feed(*mic, speech("phrase.wav"), 0.0);
  mic->finish();
  // Both tracks must be pushed and finished before the session is moved into its finishing thread
  // below.
  remote.join();

  auto [sender, receiver] = LiveResultChannel::make();
  // The session and the sender now belong to the finishing thread, and the receiver is told when
  // the work is done. The join follows even after a timeout, so the thread never outlives this
  // function.
  std::thread finisher(finish_live_session_thread, std::move(session), std::move(sender));
  EXPECT_EQ(receiver.wait_for(60s), LiveResultChannel::Outcome::Signalled);
  finisher.join();
}

TEST(LiveCall, TheRealEngineTurnsBothTracksIntoLabelledPhrasesAndTheSavedTranscript) {
  TempDir base;
  const fs::path folder = base / "recordings" / "2026-01-05_10-00-00_zoom";
  fs::create_directories(folder);
  ASSERT_TRUE(save_recording_metadata(new_recording_metadata(), folder / kMetadataFile));
  auto command = live_engine_command(base.path(), true, lay_out_models(base.path()));
  ASSERT_TRUE(command);
  ASSERT_EQ(command->args.size(), 6U);

  auto events = std::make_shared<EventLog>();
  auto session = start_live_session(folder, *command, true, {emit_live_transcript(events)}, nullptr);
  ASSERT_TRUE(session) << session.error();
  play_call(std::move(*session));

  std::vector<nlohmann::json> lines;
  // Read only after play_call has returned, when the session has finished and no more lines can
  // come.
  const std::string jsonl = read_text(folder / kLiveJsonlFile);
  for (std::string_view line : split_jsonl_lines(jsonl)) {
    lines.push_back(nlohmann::json::parse(line));
  }
  int remote_finals = 0;
  int mic_finals = 0;
  for (const auto& l : lines) {
    // Partials must never reach this file; the first one would end the test.
    ASSERT_EQ(l["kind"], "final") << l;
    EXPECT_EQ(l["dir_name"], "2026-01-05_10-00-00_zoom");
    const double start = l["start"];
    const double end = l["end"];
    if (l["stream"] == "remote") {
      ++remote_finals;
      // The remote track was pushed with an offset of 1.20, so a smaller start would mean the
      // engine's times were not moved onto the recording's time line.
      EXPECT_GE(start, 1.20) << l;
      // Only a phrase of at least 1.5 s must have a label. A shorter one may go without, but if it
      // has one it must be the same speaker.
      if (end - start >= 1.5) {
        EXPECT_EQ(l.value("speaker", ""), "Speaker 1") << l;
      }
      if (l.contains("speaker")) {
        EXPECT_EQ(l["speaker"], "Speaker 1") << l;
      }
    } else {
      ++mic_finals;
      EXPECT_EQ(l["stream"], "you");
      EXPECT_EQ(l["speaker"], "You") << l;
      EXPECT_GE(start, 0.0) << l;
    }
  }
  // Only a lower bound, since how the speech is cut into phrases is up to the engine.
  EXPECT_GE(remote_finals, 1);
  EXPECT_GE(mic_finals, 1);

  // The pages saw the partials as well as every final.
  const auto shown = events->payloads();
  std::size_t partials = 0;
  std::size_t finals = 0;
  // The conditional picks which counter to raise; whatever is not a partial counts as a final, and
  // their number must equal the saved lines.
  for (const auto& p : shown) (p["kind"] == "partial" ? partials : finals)++;
  EXPECT_GT(partials, 0U);
  EXPECT_EQ(finals, lines.size());

  auto saved = save_live_transcript(folder);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, lines.size());
  auto transcript = transcription::parse_transcript(read_text(folder / transcription::kTranscriptJsonFile));
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->model, "live");
  EXPECT_EQ(transcript->segments.size(), lines.size());
  auto metadata = load_recording_metadata(folder / kMetadataFile);
  ASSERT_TRUE(metadata && metadata->transcription);
  EXPECT_EQ(metadata->transcription->engine, "live");
}

TEST(LiveCall, TheFeedAndSuggestionsFollowARealEnginesCall) {
  TempDir base;
  // The recordings and the feed's file share this storage folder, while the models are laid out
  // under its parent.
  const fs::path storage = base / "Kivo";
  const fs::path folder = storage / "recordings" / "2026-01-05_11-00-00_zoom";
  fs::create_directories(folder);
  ASSERT_TRUE(save_recording_metadata(new_recording_metadata(), folder / kMetadataFile));
  auto command = live_engine_command(base.path(), true, lay_out_models(base.path()));
  ASSERT_TRUE(command);

  kivo::testing::FakeOllama server;
  server.set_generate([](const std::string&) { return kivo::testing::FakeOllama::generated("- Ask what comes next"); });
  // The emitter below holds these three by reference and runs on the steering thread, so they must
  // live until that thread has ended.
  std::mutex mutex;
  std::condition_variable suggested;
  std::vector<SteerRecord> suggestions;
  auto emitter = std::make_shared<const std::function<void(const SteerRecord&)>>([&](const SteerRecord& r) {
    std::lock_guard g(mutex);
    suggestions.push_back(r);
    suggested.notify_all();
  });
  auto steering = start_live_steering(folder, std::nullopt, emitter, {server.base_url(), 10s});
  // The test keeps its own pointer to the channel so it can still watch the receiver after it has
  // given up the steering object.
  auto channel = std::dynamic_pointer_cast<SteerChannel>(steering->sender);
  ASSERT_TRUE(channel);
  // The model is chosen before any phrase can come, so the third final finds the thread idle.
  for (int i = 0; i < 1000 && !channel->receiver_waiting(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(channel->receiver_waiting());

  auto call_feed = start_live_feed(storage, "2026-01-05_11-00-00_zoom");
  ASSERT_TRUE(call_feed) << call_feed.error();
  // Switched on before the session starts, so that no final can come too early to be shared.
  set_live_feed_sharing(**call_feed, true);
  auto session = start_live_session(folder, *command, true, {live_feed_sink(*call_feed), steering_live_sink(steering)},
                                    *call_feed);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->shared(), *call_feed);  // where the live commands find it
  // The test gives up its shares of the feed and the steering. The session then holds what is
  // left, so ending the call can write the feed's end record and let the steering thread stop.
  call_feed->reset();
  steering.reset();
  play_call(std::move(*session));

  // Every final was shared, between the start and sharing records and the end record.
  const std::string jsonl = read_text(folder / kLiveJsonlFile);
  const auto finals = split_jsonl_lines(jsonl);
  // The third final is what sets off the suggestion checked below, so fewer would make the rest
  // meaningless.
  ASSERT_GE(finals.size(), 3U);
  std::vector<nlohmann::json> records;
  const std::string shared_text = read_text(storage / kLiveFeedFile);
  for (auto line : split_jsonl_lines(shared_text)) records.push_back(nlohmann::json::parse(line));
  // The three extra records are start, sharing and end.
  ASSERT_EQ(records.size(), finals.size() + 3);
  EXPECT_EQ(records.front()["kind"], "start");
  EXPECT_EQ(records[1]["kind"], "sharing");
  EXPECT_EQ(records[1]["on"], true);
  for (std::size_t i = 0; i < finals.size(); ++i) {
    // Compared as parsed values, since the two files write the keys in different orders.
    EXPECT_EQ(records[2 + i], nlohmann::json::parse(finals[i])) << i;
  }
  EXPECT_EQ(records.back()["kind"], "end");

  // The third final asked for a periodic suggestion (no phrase of these reads as a question).
  std::unique_lock g(mutex);
  // The predicate is checked before waiting, so a suggestion that has already arrived is not
  // missed.
  ASSERT_TRUE(suggested.wait_for(g, 30s, [&] { return !suggestions.empty(); }));
  const auto third = nlohmann::json::parse(finals[2]);
  EXPECT_EQ(suggestions[0].trigger, "periodic");
  // The suggestion is placed at the end of the third phrase, or at its start when it has no end.
  EXPECT_EQ(suggestions[0].at, third.value("end", third["start"].get<double>()));
  EXPECT_EQ(suggestions[0].text, "- Ask what comes next");
  // The emitter takes the same mutex; holding it while waiting for the steering thread could block
  // both.
  g.unlock();
  EXPECT_TRUE(channel->wait_receiver_done(30s));
  const std::string steer_text = read_text(folder / kLiveSteerFile);
  const auto steer_lines = split_jsonl_lines(steer_text);
  ASSERT_GE(steer_lines.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(steer_lines[0])["trigger"], "periodic");
}

}  // namespace
}  // namespace kivo::live
