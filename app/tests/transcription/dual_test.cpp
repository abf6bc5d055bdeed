// Two-track transcription with the real ffmpeg and whisper-cli, and the audio probes on
// generated audio.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "transcription/engine.h"
#include "util/log.h"
#include "whisper_fixtures.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using kivo::testing::make_audio;
using kivo::testing::make_silence;
using kivo::testing::make_tone;
using kivo::testing::make_whisper_model;
using kivo::testing::ProgramDir;
using kivo::testing::real_whisper_cli;
using kivo::testing::TempDir;
using kivo::testing::write_text;

constexpr const char* kTarget = "kivo_lib::transcription::engine";

// Reads the speaker without checking it, so this is only for transcripts in which each segment has
// one.
std::vector<std::string> texts(const TranscriptOutput& t) {
  std::vector<std::string> out;
  for (const auto& s : t.segments) out.push_back(*s.speaker + ": " + s.text);
  return out;
}

// The offset is the microphone's length minus the system track's, and 0 when that would be
// negative: 600.0 - 597.5 gives 2.5. An unknown length of 0 must not count as a very short track,
// or its speech would be moved by the full 600 s.
TEST(TrackOffset, MicrophoneLongerThanSystem) {
  EXPECT_DOUBLE_EQ(system_track_offset(600.0, 597.5), 2.5);
  EXPECT_EQ(system_track_offset(597.5, 600.0), 0.0);
  EXPECT_EQ(system_track_offset(600.0, 600.0), 0.0);
  EXPECT_EQ(system_track_offset(600.0, 0.0), 0.0);  // unknown system length
  EXPECT_EQ(system_track_offset(0.0, 0.0), 0.0);
}

TEST(AudioProbes, SilenceOnGeneratedAudio) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::vector<std::string> effects;
    bool silent;
  };
  // Short bursts in 30 s of digital silence keep the mean below -75 dB while the peak is the
  // burst's; a long burst at the same peak lifts the mean above it.
  const Case cases[] = {
      {"digital-silence", {"trim", "0", "3"}, true},
      {"tone-30dB", {"synth", "3", "sine", "440", "vol", "-30dB"}, false},
      {"tone-80dB", {"synth", "3", "sine", "440", "vol", "-80dB"}, true},
      {"tone-50dB", {"synth", "3", "sine", "440", "vol", "-50dB"}, false},
      {"burst-44dB", {"synth", "0.01", "sine", "1000", "vol", "-44dB", "pad", "0", "30"}, false},
      {"burst-47dB", {"synth", "0.01", "sine", "1000", "vol", "-47dB", "pad", "0", "30"}, true},
      {"long-burst-47dB", {"synth", "0.2", "sine", "1000", "vol", "-47dB", "pad", "0", "30"}, false},
  };
  // Each file is named after its case, so a failure message points to the sound that was
  // misjudged.
  for (const auto& c : cases) {
    fs::path file = tmp / (c.name + ".wav");
    make_audio(file, c.effects);
    EXPECT_EQ(audio_is_silent(file), c.silent) << c.name;
  }
  log::Capture logs;
  EXPECT_TRUE(audio_is_silent(tmp / "digital-silence.wav"));
  // ffmpeg reports -91.0 dB as the mean of 16-bit digital silence. The text stops after
  // "peak=Some(", which leaves the peak's value open but requires that there is one.
  EXPECT_TRUE(logs.contains(
      log::Level::info, kTarget,
      "Audio level for \"" + (tmp / "digital-silence.wav").string() + "\": mean=Some(-91.0) dB, peak=Some("));
}

// Covers two kinds of not knowing: ffmpeg runs but finds no level, which is logged as info, and
// ffmpeg cannot be started, which is a warning. In both the track counts as not silent, so speech
// is never dropped for want of a measurement.
TEST(AudioProbes, WhenFfmpegCannotTell) {
  TempDir tmp;
  write_text(tmp / "junk.wav", "not audio");
  log::Capture logs;
  EXPECT_FALSE(audio_is_silent(tmp / "junk.wav"));  // no level: transcribe it
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "mean=None dB, peak=None dB"));
  const EngineEnv env;
  // Passes on the two parts of the engine's environment that the probe takes, so both environments
  // can be tried with one call.
  auto duration = [](const fs::path& media, const EngineEnv& e) {
    return audio::probe_duration_seconds(media, {e.ffmpeg, e.probe_limit});
  };
  EXPECT_EQ(duration(tmp / "junk.wav", env), std::nullopt);
  EXPECT_EQ(duration(tmp / "none.wav", env), std::nullopt);

  EngineEnv broken;
  broken.ffmpeg = [&] { return tmp / "no-ffmpeg"; };
  make_tone(tmp / "tone.wav", 1.0);
  EXPECT_FALSE(audio_is_silent(tmp / "tone.wav", broken));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "ffmpeg volumedetect failed for \"" + (tmp / "tone.wav").string() +
                                "\": No such file or directory (os error 2)"));
  EXPECT_EQ(duration(tmp / "tone.wav", broken), std::nullopt);
  // The same file has a length once ffmpeg works, so the missing value above came from the program
  // and not from the file.
  EXPECT_DOUBLE_EQ(*duration(tmp / "tone.wav", env), 1.0);
}

class DualTranscription : public ::testing::Test {
 protected:
  void SetUp() override { KIVO_REQUIRE_WHISPER_CLI(); }
  // tmp is declared first because the two paths are built from it. Neither file exists until a
  // test makes it, so a test that leaves one out is working with a missing track.
  TempDir tmp;
  ProgramDir dir{real_whisper_cli()};
  fs::path system = tmp / "_whisper_system.wav";
  fs::path mic = tmp / "_whisper_mic.wav";
};

// The microphone is 6.0 s long and the system track 3.5 s, so system speech moves by 2.5 s: the
// script's 0 to 1 becomes 2.5 to 3.5, and 1 to 2 becomes 3.5 to 4.5. The microphone is silent and
// is not transcribed, yet its length still sets the offset.
TEST_F(DualTranscription, MovesTheShorterSystemTrack) {
  fs::path model = make_whisper_model(tmp.path(), "en", {"0:1:Can you see my screen?", "1:2:Give me a second."});
  make_tone(system, 3.5);
  make_silence(mic, 6.0);
  log::Capture logs;
  auto t = transcribe_dual(system, mic, model, std::nullopt, dir.env());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "System audio offset: 2.50s (mic=6.00s, system=3.50s)"));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "System track: exists=true, silent=false"));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Mic track: exists=true, silent=true"));
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Mic audio is silent or missing \u2014 skipping transcription"));
  ASSERT_EQ(t->segments.size(), 2u);
  EXPECT_EQ(t->silent_tracks, (std::vector<std::string>{"mic"}));
  EXPECT_EQ(t->segments[0], (TranscriptSegment{2.5, 3.5, "Can you see my screen?", "remote"}));
  EXPECT_EQ(t->segments[1], (TranscriptSegment{3.5, 4.5, "Give me a second.", "remote"}));
  EXPECT_EQ(t->language, "en");
  EXPECT_EQ(t->model, "scripted");
}

// The system track has to be transcribed first, since the language detected there is given to the
// microphone's run. That shows in the logged arguments as one "auto" and one "de".
TEST_F(DualTranscription, HandsTheSystemLanguageToTheMicrophone) {
  fs::path model = make_whisper_model(tmp.path(), "de", {"0:1:Guten Morgen.", "1:2:Wie geht es?"});
  make_tone(system, 2.5);
  // At -25 dB this is quieter than the system track but well above the silence limit. The equal
  // lengths give no offset, so the two copies of each sentence line up and can be merged.
  make_tone(mic, 2.5, -25.0);
  log::Capture logs;
  auto t = transcribe_dual(system, mic, model, std::nullopt, dir.env());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(logs.count(log::Level::info, kTarget, "\"-l\", \"auto\"]"), 1u);
  EXPECT_EQ(logs.count(log::Level::info, kTarget, "\"" + mic.string() + "\", \"-ojf\""), 1u);
  EXPECT_EQ(logs.count(log::Level::info, kTarget, "\"-l\", \"de\"]"), 1u);
  EXPECT_EQ(t->language, "de");
  // The same speech on both tracks is kept once; a tie keeps the system track's, sorted first.
  EXPECT_EQ(texts(*t), (std::vector<std::string>{"remote: Guten Morgen.", "remote: Wie geht es?"}));
}

// A silent system track is never transcribed and so has no language to hand on; the microphone's
// run must detect one itself, and the transcript takes it.
TEST_F(DualTranscription, MicrophoneAloneDetectsItsLanguage) {
  fs::path model = make_whisper_model(tmp.path(), "es", {"0:1:Buenos dias."});
  make_silence(system, 2.0);
  make_tone(mic, 2.0);
  log::Capture logs;
  auto t = transcribe_dual(system, mic, model, std::nullopt, dir.env());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(
      logs.contains(log::Level::info, kTarget, "System audio is silent or missing \u2014 skipping transcription"));
  EXPECT_EQ(logs.count(log::Level::info, kTarget, "\"-l\", \"auto\"]"), 1u);
  EXPECT_EQ(t->language, "es");
  EXPECT_EQ(texts(*t), (std::vector<std::string>{"you: Buenos dias."}));
}

// The scripted model reports "de", but a language given by the caller wins: both runs get "fr" and
// the transcript says so too.
TEST_F(DualTranscription, GivenLanguageForBothTracks) {
  fs::path model = make_whisper_model(tmp.path(), "de", {"0:1:Bonjour."});
  make_tone(system, 2.0);
  make_tone(mic, 2.0);
  log::Capture logs;
  auto t = transcribe_dual(system, mic, model, std::string("fr"), dir.env());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(logs.count(log::Level::info, kTarget, "\"-l\", \"fr\"]"), 2u);
  EXPECT_EQ(t->language, "fr");
  EXPECT_TRUE(t->silent_tracks.empty());
}

TEST_F(DualTranscription, BothTracksSilentOrMissing) {
  make_silence(system, 1.0);
  // No whisper run takes place, so a model that does not exist does not matter.
  auto t = transcribe_dual(system, tmp / "missing.wav", tmp / "ggml-none.bin", std::nullopt, dir.env());
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_TRUE(t->segments.empty());
  // A missing track counts as silent too: both are named, so the pages can say why it is empty.
  EXPECT_EQ(t->silent_tracks, (std::vector<std::string>{"system", "mic"}));
  // With no run to detect a language and none given, the transcript falls back to "en". The
  // model's name comes from its path alone: ggml-none.bin gives "none", while custom.bin below
  // lacks the prefix and gives "unknown".
  EXPECT_EQ(t->language, "en");
  EXPECT_EQ(t->model, "none");
  auto given = transcribe_dual(tmp / "a.wav", tmp / "b.wav", tmp / "custom.bin", std::string("it"), dir.env());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->language, "it");
  EXPECT_EQ(given->model, "unknown");
}

TEST_F(DualTranscription, FailuresEndTheWholeTranscription) {
  make_tone(system, 2.0);
  // The microphone file has not been made yet, so the system track's run is the one that fails
  // here.
  auto missing_model = transcribe_dual(system, mic, tmp / "ggml-none.bin", std::nullopt, dir.env());
  ASSERT_FALSE(missing_model);
  EXPECT_EQ(missing_model.error().kind, TranscriptionError::Kind::ProcessFailed);

  // The system track succeeds; the microphone file is no audio, which ffmpeg cannot measure
  // (so it is not silent) and whisper-cli skips with exit code 0 and no output file.
  fs::path model = make_whisper_model(tmp.path(), "en", {"0:1:Hello there."});
  write_text(mic, "not audio");
  auto r = transcribe_dual(system, mic, model, std::nullopt, dir.env());
  ASSERT_FALSE(r);
  // The result is looked for beside the track, under the same name with .json. The good system
  // track does not save the job: half a transcript is not returned.
  EXPECT_EQ(r.error().to_string(), "Transcription output missing: " + (tmp / "_whisper_mic.json").string());
}

TEST_F(DualTranscription, CleansLoopsTailsAndDuplicates) {
  // Both tracks hear the same script, as whisper-cli does with these models.
  fs::path model = make_whisper_model(tmp.path(), "en",
                                      {"0:0.4:Let's go.", "0.4:0.8:Let's go.", "0.8:1.2:Let's go.", "1.2:1.6:Let's go.",
                                       "1.6:2:Let's go.", "2:3:We need to go on go on.", "3:4:Fine."});
  // Equal lengths again, so nothing is moved and each microphone segment lies on top of its system
  // twin.
  make_tone(system, 4.5);
  make_tone(mic, 4.5);
  log::Capture logs;
  auto t = transcribe_dual(system, mic, model, std::nullopt, dir.env());
  ASSERT_TRUE(t) << t.error().to_string();
  // The loop of five is on both tracks, yet the phrase is counted and named once.
  EXPECT_TRUE(logs.contains(log::Level::info, kTarget, "Dropping 1 repeated hallucination phrase(s): {\"let's go\"}"));
  // "go on go on." loses its repeated end but keeps its full stop. What is left is the same on
  // both tracks, and the system track's copy stays.
  EXPECT_EQ(texts(*t), (std::vector<std::string>{"remote: We need to go on.", "remote: Fine."}));
}

}  // namespace
}  // namespace kivo::transcription
