#include "audio/ffmpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.h"

namespace kivo::audio {
namespace {

namespace fs = std::filesystem;
using kivo::testing::EnvGuard;
using kivo::testing::TempDir;
using Args = std::vector<std::string>;

// The fake ffmpeg, told how to behave; env() hands it to the operations.
class FakeFfmpeg {
 public:
  // The report travels to the script as a file named in a variable, not as the variable's value,
  // so a long text with newlines and a non-UTF-8 byte needs no quoting.
  explicit FakeFfmpeg(int exit_code = 0, std::string stderr_text = "") {
    kivo::testing::write_text(dir_ / "stderr", stderr_text);
    program_ = kivo::testing::fake_program(dir_.path(), "ffmpeg", kivo::testing::fakes_dir() / "fake_ffmpeg.sh",
                                           {{"FAKE_FFMPEG_ARGS", (dir_ / "args").string()},
                                            {"FAKE_FFMPEG_EXIT", std::to_string(exit_code)},
                                            {"FAKE_FFMPEG_STDERR", (dir_ / "stderr").string()}});
  }
  // The lookup keeps its own copy of the path, but the program it names lies in dir_, so the fake
  // has to stay alive while the operation runs. The time limit, the second member, keeps its
  // default.
  FfmpegEnv env() const {
    return {[p = program_] { return p; }};
  }
  const fs::path& program() const { return program_; }
  // The arguments file doubles as the sign that the program was started; nothing else here creates
  // it.
  bool ran() const { return fs::exists(dir_ / "args"); }
  // Splits the file at NUL bytes, which cannot occur inside an argument, so spaces in a path
  // survive: "-i", NUL, "a b", NUL gives two entries. An empty argument gives an empty entry, and
  // text after the last NUL is dropped.
  Args args() const {
    Args out;
    std::string all = kivo::testing::read_text(dir_ / "args");
    std::size_t start = 0;
    for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
      out.push_back(all.substr(start, nul - start));
    }
    return out;
  }

 private:
  // Each fake has its own directory, so ran() and args() cannot see what an earlier fake left.
  // Declared before program_, as the script is put in here.
  TempDir dir_;
  fs::path program_;
};

// An ffmpeg found at this path, looked up as the application would.
FfmpegEnv at(const fs::path& program) {
  // Captured by value because callers may pass a temporary: the start-failure test gives a string,
  // whose converted path is gone once this returns.
  return {[program] { return program; }};
}

// Each input is brought to 48 kHz stereo before the join, since ffmpeg's concat filter needs
// segments of the same format. Used both as the expected argument and as the expected graph for
// two inputs.
constexpr const char* kTwoInputGraph =
    "[0:a]aresample=48000,aformat=sample_rates=48000:channel_layouts=stereo[a0];"
    "[1:a]aresample=48000,aformat=sample_rates=48000:channel_layouts=stereo[a1];"
    "[a0][a1]concat=n=2:v=0:a=1[out]";

TEST(FfmpegRunner, PassesEachOperationsExactArguments) {
  struct Case {
    const char* name;
    std::function<void(const FfmpegEnv&)> run;
    Args expected;
  };
  // Encode and mix are given the partial name, while resample, concat and silence write straight
  // to the name asked for. The results are discarded because only the arguments matter: this fake
  // writes no output, so encode and mix report a failure here.
  std::vector<Case> cases = {
      {"encode",
       [](const FfmpegEnv& f) { (void)encode_m4a("/r/in put.wav", "/r/out.m4a", f); },
       {"-i", "/r/in put.wav", "-ac", "2", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-y",
        "/r/.out.partial.m4a"}},
      {"mix",
       [](const FfmpegEnv& f) { (void)mix_to_m4a("/r/sys.m4a", "/r/mic.m4a", "/r/audio.m4a", f); },
       {"-i", "/r/sys.m4a", "-i", "/r/mic.m4a", "-filter_complex", "amix=inputs=2:duration=longest", "-c:a", "aac",
        "-b:a", "192k", "-movflags", "+faststart", "-y", "/r/.audio.partial.m4a"}},
      {"resample",
       [](const FfmpegEnv& f) { (void)resample_16k_mono("/r/a.wav", "/r/_whisper_mic.wav", f); },
       {"-i", "/r/a.wav", "-ar", "16000", "-ac", "1", "-y", "/r/_whisper_mic.wav"}},
      {"concat",
       [](const FfmpegEnv& f) {
         (void)concat_audio({"/r/a.m4a", "/r/b.m4a"}, "/r/j.m4a", f);
       },
       {"-i", "/r/a.m4a", "-i", "/r/b.m4a", "-filter_complex", kTwoInputGraph, "-map", "[out]", "-c:a", "aac", "-b:a",
        "192k", "-movflags", "+faststart", "-y", "/r/j.m4a"}},
      {"silence",
       [](const FfmpegEnv& f) { (void)make_silence(61.25, "/r/_silence_0_audio_mic.m4a", f); },
       {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "61.250", "-c:a", "aac", "-b:a", "192k", "-movflags",
        "+faststart", "-y", "/r/_silence_0_audio_mic.m4a"}},
      {"duration",
       [](const FfmpegEnv& f) { (void)audio_duration("/r/a b.m4a", f); },
       {"-hide_banner", "-i", "/r/a b.m4a"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so the arguments compared are those of this run alone.
    FakeFfmpeg fake;
    c.run(fake.env());
    EXPECT_EQ(fake.args(), c.expected) << c.name;
  }
}

TEST(FfmpegRunner, EncodersTurnPathsIntoTextOthersPassThemUnchanged) {
  const fs::path odd = std::string("/r/caf\xE9.wav");  // Latin-1 byte: no text form
  {
    FakeFfmpeg fake;
    (void)encode_m4a(odd, "/r/o.m4a", fake.env());
    // Index 1 is the path after "-i". The lone byte E9 is not valid UTF-8 and has become U+FFFD,
    // written in UTF-8 as EF BF BD; concat below hands on the original byte.
    EXPECT_EQ(fake.args()[1], "/r/caf\xEF\xBF\xBD.wav");
  }
  {
    FakeFfmpeg fake;
    (void)concat_audio({odd}, "/r/o.m4a", fake.env());
    EXPECT_EQ(fake.args()[1], odd.string());
  }
}

TEST(FfmpegRunner, ConcatGraphForOneAndTwoInputs) {
  EXPECT_EQ(concat_filter_graph(1),
            "[0:a]aresample=48000,aformat=sample_rates=48000:channel_layouts=stereo[a0];[a0]concat=n=1:v=0:a=1[out]");
  EXPECT_EQ(concat_filter_graph(2), kTwoInputGraph);
  // Labels count from zero, so twelve inputs end at a11 while n is 12; this also covers indexes of
  // two digits.
  EXPECT_TRUE(concat_filter_graph(12).ends_with("[a10][a11]concat=n=12:v=0:a=1[out]"));
}

TEST(FfmpegRunner, SilenceLengthIsClampedAndHasThreeDecimals) {
  struct Case {
    double in;
    const char* out;
  };
  // Negative lengths, minus infinity and NaN all become zero. NaN needs its own case because it
  // compares false with every number, so whether a plain clamp catches it depends on the order of
  // its operands. 0.0004 rounds down to nothing at three decimals.
  for (auto c : {Case{-3.0, "0.000"}, Case{0.0, "0.000"}, Case{1.5, "1.500"}, Case{2.5, "2.500"}, Case{61.25, "61.250"},
                 Case{std::numeric_limits<double>::quiet_NaN(), "0.000"},
                 Case{-std::numeric_limits<double>::infinity(), "0.000"}, Case{0.0004, "0.000"}}) {
    EXPECT_EQ(silence_length_text(c.in), c.out) << c.in;
  }
}

TEST(FfmpegRunner, ReadsTheReportedDuration) {
  struct Case {
    const char* report;
    std::optional<double> seconds;
  };
  // Hours, minutes and seconds are added up: 02:03:04.5 is 7200 + 180 + 4.5 = 7384.5. The first
  // value wins and needs no comma after it, unlike in parse_duration_report. Exactly three fields
  // are wanted, with no blank inside, so 01:02 and 00:00:01:00 give nothing.
  for (auto c : {
           Case{"Input #0, mov\n  Duration: 01:00:00.00, start: 0.000000, bitrate: 193 kb/s\n", 3600.0},
           Case{"  Duration: 00:01:02.50, start: 0", 62.5},
           Case{"Duration: 00:00:05.00", 5.0},
           Case{"Duration: 00:00:01.00Duration: 00:00:09.00, x", 1.0},
           Case{"Duration: 02:03:04.5,\nDuration: 00:00:01.00,", 7384.5},
           Case{"  Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
           Case{"no report at all", std::nullopt},
           Case{"Duration: 01:02, start", std::nullopt},
           Case{"Duration: 00:00:01:00, start", std::nullopt},
           Case{"Duration: 00: 01:02.5, start", std::nullopt},
           Case{"Duration: 00:xx:02.5, start", std::nullopt},
       }) {
    EXPECT_EQ(parse_reported_duration(c.report), c.seconds) << c.report;
  }
}

// A length of "inf" seconds would become the length of a silence ffmpeg is asked to make.
TEST(FfmpegReports, InfinitiesNansAndHugeValuesAreNoNumbers) {
  // C's strtod takes most of these spellings, and 1e999 overflows to infinity, so a field that
  // merely parses is not enough: it must also be finite. "+-1" has two signs and is no number at
  // all.
  for (const char* clock :
       {"inf:00:00.00", "00:00:nan", "00:00:NaN(1)", "00:00:infinity", "1e999:00:00", "00:+-1:00"}) {
    const std::string line = std::string("  Duration: ") + clock + ", start: 0.0\n";
    EXPECT_EQ(parse_reported_duration(line), std::nullopt) << clock;
    EXPECT_EQ(parse_duration_report(line), std::nullopt) << clock;
  }
  // A single sign and an exponent are still accepted: 1e1 seconds is 10.
  EXPECT_EQ(parse_reported_duration("Duration: +00:00:1e1, start"), 10.0);
  for (const char* level : {"inf", "+inf", "nan", "-nan", "1e999"}) {
    EXPECT_EQ(parse_volume_value(std::string("max_volume: ") + level + " dB", "max_volume:"), std::nullopt) << level;
  }
  // Minus infinity is the one infinity let through, as it is the level in decibels of complete
  // silence; the same word without the minus is refused above.
  EXPECT_EQ(parse_volume_value("max_volume: -inf dB", "max_volume:"), -INFINITY);
}

TEST(VolumeReport, ReadsTheFirstLineWithTheKey) {
  const std::string report =
      "Input #0, wav\r\n[Parsed_volumedetect_0 @ 0x5] n_samples: 48000\r\n"
      "[Parsed_volumedetect_0 @ 0x5] mean_volume: -26.9 dB\r\n"
      "[Parsed_volumedetect_0 @ 0x5] max_volume: -inf dB\n"
      "[Parsed_volumedetect_0 @ 0x5] mean_volume: -1.0 dB\n";
  // The later mean_volume of -1.0 is ignored, and the carriage return before the newline does no
  // harm.
  EXPECT_EQ(parse_volume_value(report, "mean_volume:"), -26.9);
  EXPECT_EQ(parse_volume_value(report, "max_volume:"), -INFINITY);
  EXPECT_EQ(parse_volume_value(report, "histogram_0db:"), std::nullopt);
  // The unit must be exactly dB, so a longer word that begins with it makes the value unreadable.
  EXPECT_EQ(parse_volume_value("max_volume: -3 dBFS", "max_volume:"), std::nullopt);
  EXPECT_EQ(parse_volume_value("max_volume: loud dB", "max_volume:"), std::nullopt);
  EXPECT_EQ(parse_volume_value("max_volume:  -3.5 dB max_volume: 1 dB", "max_volume:"), -3.5);
  // Only the first line with the key counts, even when it has no value.
  EXPECT_EQ(parse_volume_value("max_volume: n/a\nmax_volume: -3 dB", "max_volume:"), std::nullopt);
}

TEST(DurationReport, FirstDurationLineDecides) {
  EXPECT_EQ(parse_duration_report("  Duration: 00:01:02.50, start: 0.000000, bitrate: 256 kb/s\n"), 62.5);
  EXPECT_EQ(parse_duration_report("x\r\n  Duration: 01:00:00.00, start\r\n"), 3600.0);
  EXPECT_EQ(parse_duration_report("Duration: N/A, bitrate: N/A\n"), std::nullopt);
  // A line without a comma after the time does not count as a duration line, so the second one is
  // read. In the next case the first line has its comma and therefore decides, though its minutes
  // are unreadable, and the good line after it is not tried.
  EXPECT_EQ(parse_duration_report("Duration: 00:00:01.00\nDuration: 00:00:02.00, x\n"), 2.0);
  EXPECT_EQ(parse_duration_report("Duration: 00:xx:01.00, a\nDuration: 00:00:02.00, x\n"), std::nullopt);
  EXPECT_EQ(parse_duration_report("no report"), std::nullopt);
}

// ffmpeg 5's report of an encode onto a full disk, with its banner and progress lines.
constexpr const char* kFullDiskReport =
    "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\n"
    "  built with gcc 12 (Debian 12.2.0-14)\n"
    "  configuration: --prefix=/usr --extra-version=0+deb12u1 --toolchain=hardened --enable-gpl\n"
    "  libavutil      57. 28.100 / 57. 28.100\n"
    "Guessed Channel Layout for Input Stream #0.0 : stereo\n"
    "Input #0, wav, from '/r/_recording_system.wav':\n"
    "  Duration: 00:00:08.00, bitrate: 3072 kb/s\n"
    "  Stream #0:0: Audio: pcm_f32le ([3][0][0][0] / 0x0003), 48000 Hz, stereo, flt, 3072 kb/s\n"
    "Stream mapping:\n"
    "  Stream #0:0 -> #0:0 (pcm_f32le (native) -> aac (native))\n"
    "Press [q] to stop, [?] for help\n"
    "Output #0, ipod, to '/r/.audio_system.partial.m4a':\n"
    "  Metadata:\n"
    "    encoder         : Lavf59.27.100\n"
    "size=       0kB time=00:00:00.00 bitrate=N/A speed=N/A    \r"
    "size=       0kB time=00:00:02.81 bitrate=   0.1kbits/s speed=5.26x    \r"
    "[ipod @ 0x558baa010380] Starting second pass: moving the moov atom to the beginning of the file\n"
    "Error writing trailer of /r/.audio_system.partial.m4a: No space left on device\n"
    "size=       0kB time=00:00:08.00 bitrate=   0.0kbits/s speed=5.01x    \n"
    "video:0kB audio:185kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n"
    "Error closing file /r/.audio_system.partial.m4a: No space left on device\n"
    "[aac @ 0x558baa011440] Qavg: 52850.500\n";

TEST(FfmpegReports, ErrorLinesAreFfmpegsOwnMessagesBounded) {
  // Has to be longer than kMaxReportedLineBytes, or the case that uses it would show no cut.
  const std::string long_line(1000, 'x');
  struct Case {
    std::string report;
    std::string lines;
  };
  // The full-disk report mixes errors with banner, stream listing and progress lines that end in a
  // bare carriage return; only the two errors may remain, joined by "; ". A bracketed prefix alone
  // does not decide: the [ipod] and [aac] lines there are dropped, while "[wav @ 0x1] Invalid
  // data" is kept.
  for (const auto& c : std::vector<Case>{
           {kFullDiskReport,
            "Error writing trailer of /r/.audio_system.partial.m4a: No space left on device; "
            "Error closing file /r/.audio_system.partial.m4a: No space left on device"},
           {"ffmpeg version 5.1.6\n  libavutil 57\n/r/in.wav: No such file or directory\n",
            "/r/in.wav: No such file or directory"},
           {"boom\n", "boom"},
           {"", ""},
           // Nothing but listings: the last line says at least something.
           {"ffmpeg version 5.1.6\n  libpostproc    56.  6.100\n", "libpostproc    56.  6.100"},
           // The last three messages, a repeated one once.
           {"a\nb\nc\nd\nd\r\n", "b; c; d"},
           {"[wav @ 0x1] Invalid data found when processing input\nConversion failed!\n",
            "[wav @ 0x1] Invalid data found when processing input; Conversion failed!"},
           {long_line + "\n", std::string(kMaxReportedLineBytes, 'x') + "\u2026"},
       }) {
    EXPECT_EQ(ffmpeg_error_lines(c.report), c.lines) << c.report;
  }
  // A cut never splits a character.
  const std::string wide = std::string(kMaxReportedLineBytes - 1, 'x') + "\u00e9tude";
  // The accented letter takes two bytes, the first at the last allowed position and the second
  // just past it, so the whole letter goes and the text ends one byte short of the limit.
  EXPECT_EQ(ffmpeg_error_lines(wide), std::string(kMaxReportedLineBytes - 1, 'x') + "\u2026");
}

TEST(FfmpegRunner, FailuresCarryFfmpegsErrorLinesNotItsWholeReport) {
  // More than a Linux pipe holds by default (64 KiB): a runner that waited for the exit before
  // reading a pipe would hang on it. The lines after it add a banner to be dropped and a byte that
  // is not UTF-8.
  std::string report(200000, 'e');
  report += "\nffmpeg version 5.1\nbad byte \xFF end\n";
  struct Case {
    const char* prefix;
    std::function<std::expected<void, AudioError>(const FakeFfmpeg&)> run;
  };
  std::vector<Case> cases = {
      {"ffmpeg encoding failed: ", [](const FakeFfmpeg& f) { return encode_m4a("a", "b", f.env()); }},
      {"ffmpeg mixing failed: ", [](const FakeFfmpeg& f) { return mix_to_m4a("a", "b", "c", f.env()); }},
      {"ffmpeg resample failed: ", [](const FakeFfmpeg& f) { return resample_16k_mono("a", "b", f.env()); }},
      {"ffmpeg concat failed: ", [](const FakeFfmpeg& f) { return concat_audio({"a"}, "b", f.env()); }},
      {"ffmpeg silence failed: ", [](const FakeFfmpeg& f) { return make_silence(1, "b", f.env()); }},
      {"ffmpeg probe failed: ",
       [](const FakeFfmpeg& f) {
         // Calls the runner directly; the label "probe" is what turns up in the message, as the
         // operations' own labels do in theirs.
         return run_ffmpeg({f.program(), {"-x"}, std::nullopt}, "probe");
       }},
  };
  for (const auto& c : cases) {
    FakeFfmpeg fake(1, report);
    auto r = c.run(fake);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().kind, AudioError::Kind::CaptureFailed);
    // Of the three lines the first is cut to the limit, the version banner is gone, and the last
    // has its FF byte replaced by U+FFFD.
    EXPECT_EQ(r.error().to_string(), std::string("Capture failed: ") + c.prefix +
                                         std::string(kMaxReportedLineBytes, 'e') + "\u2026; bad byte \xEF\xBF\xBD end")
        << c.prefix;
  }
  // An ffmpeg that failed without a word is told by how it ended.
  FakeFfmpeg silent(3, "");
  // With nothing on stderr there are no error lines to quote, so the exit status takes their
  // place.
  auto r = resample_16k_mono("a", "b", silent.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Capture failed: ffmpeg resample failed: ffmpeg ended with exit status: 3");
}

// ffmpeg 5 exits 0 when the disk fills while it finishes the file; what it left is no encoding.
TEST(FfmpegRunner, AnEncodeFfmpegCouldNotFinishWritingFailsThoughItExitedZero) {
  TempDir dir;
  FakeFfmpeg fake(0, kFullDiskReport);
  // The unary plus turns each captureless lambda into a plain function pointer. Both then have the
  // same type, which the braced list needs to be deduced.
  for (auto run : {+[](const TempDir&d, const FfmpegEnv&env) { return encode_m4a(d / "in.wav", d / "a.m4a", env); },
                   +[](const TempDir&d, const FfmpegEnv&env) {
                     return mix_to_m4a(d / "in.wav", d / "in2.wav", d / "a.m4a", env);
                   }}) {
    auto encoded = run(dir, fake.env());
    ASSERT_FALSE(encoded);
    // This fake leaves no output either, yet ffmpeg's own error lines are reported rather than
    // "ffmpeg wrote no output". Only the end is compared, as the start names the operation.
    EXPECT_TRUE(encoded.error().to_string().ends_with(
        "failed: Error writing trailer of /r/.audio_system.partial.m4a: No space left on device; "
        "Error closing file /r/.audio_system.partial.m4a: No space left on device"))
        << encoded.error().to_string();
    EXPECT_FALSE(fs::exists(dir / "a.m4a"));
    EXPECT_FALSE(fs::exists(partial_output_path(dir / "a.m4a")));
  }
}

TEST(FfmpegRunner, AnEncodeThatWritesNothingFailsThoughFfmpegExitedZero) {
  TempDir dir;
  // Chatter on stderr together with exit code 0 is not taken for an error, so the message must
  // speak of the missing file and not quote the chatter.
  FakeFfmpeg fake(0, "lots of talk");
  auto encoded = encode_m4a(dir / "in.wav", dir / "out.m4a", fake.env());
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().to_string(), "Capture failed: ffmpeg encoding failed: ffmpeg wrote no output");
  EXPECT_FALSE(mix_to_m4a(dir / "a.wav", dir / "b.wav", dir / "audio.m4a", fake.env()));
  EXPECT_FALSE(fs::exists(dir / "out.m4a"));
}

TEST(FfmpegRunner, PartialNamesStayBesideTheOutputWithItsExtension) {
  // The extension stays last because ffmpeg picks the container from it, and the directory stays
  // the same, so giving the file its final name need not move it to another place.
  EXPECT_EQ(partial_output_path("/r/audio_mic.m4a"), fs::path("/r/.audio_mic.partial.m4a"));
  EXPECT_EQ(partial_output_path("audio.m4a"), fs::path(".audio.partial.m4a"));
}

// The finished name appears only when ffmpeg succeeded; a failed encode leaves neither name
// behind, and a partial file left by an earlier crash is replaced.
TEST(FfmpegRunner, EncodesAppearUnderTheirNameOnlyWhenWhole) {
  TempDir dir;
  kivo::testing::write_text(dir / "sys.wav", "not a wav");
  kivo::testing::write_text(dir / "bad-mic.wav", "not a wav");
  kivo::testing::write_text(partial_output_path(dir / "audio_system.m4a"), "left by a crash");
  fs::path program = kivo::testing::fake_program(
      dir.path(), "ffmpeg", kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh", {{"FAKE_FFMPEG_FAIL_ON", "bad-"}});
  FfmpegEnv env = at(program);

  ASSERT_TRUE(encode_m4a(dir / "sys.wav", dir / "audio_system.m4a", env));
  // The planted leftover reads "left by a crash", so this start shows that the new encode took its
  // place.
  EXPECT_TRUE(kivo::testing::read_text(dir / "audio_system.m4a").starts_with("m4a "));
  EXPECT_FALSE(fs::exists(partial_output_path(dir / "audio_system.m4a")));

  EXPECT_FALSE(encode_m4a(dir / "bad-mic.wav", dir / "audio_mic.m4a", env));
  EXPECT_FALSE(mix_to_m4a(dir / "sys.wav", dir / "bad-mic.wav", dir / "audio.m4a", env));
  for (const char* name : {"audio_mic.m4a", "audio.m4a"}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
    EXPECT_FALSE(fs::exists(partial_output_path(dir / name))) << name;
  }
}

TEST(FfmpegRunner, StartFailuresNameTheIoError) {
  TempDir dir;
  struct Case {
    std::string ffmpeg;
    const char* text;
  };
  // A path that does not exist gives the system's error, an empty one has no file name to run, and
  // a bare name that cannot be found has its own text. The message is the same for all three
  // operations, as none got as far as running.
  for (const auto& c : {Case{(dir / "missing-ffmpeg").string(),
                             "Capture failed: Failed to run ffmpeg: No such file or directory (os error 2)"},
                        Case{"", "Capture failed: Failed to run ffmpeg: program path has no file name"},
                        Case{"kivo-no-such-ffmpeg", "Capture failed: Failed to run ffmpeg: program not found"}}) {
    EXPECT_EQ(encode_m4a("a", "b", at(c.ffmpeg)).error().to_string(), c.text);
    EXPECT_EQ(make_silence(1, "b", at(c.ffmpeg)).error().to_string(), c.text);
    EXPECT_EQ(audio_duration("a", at(c.ffmpeg)).error().to_string(), c.text);
  }
}

TEST(FfmpegRunner, ConcatWithoutInputsStartsNothing) {
  FakeFfmpeg fake;
  auto r = concat_audio({}, "/r/out.m4a", fake.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Capture failed: concat: no inputs");
  // The empty list is refused before any process starts, not by an ffmpeg complaining about its
  // arguments.
  EXPECT_FALSE(fake.ran());
}

TEST(FfmpegRunner, DurationIgnoresTheExitCode) {
  {
    // Asked only to read an input, ffmpeg ends with an error because no output file was named, so
    // a nonzero exit is the normal case here and only the report tells whether the length is
    // known.
    FakeFfmpeg fake(1, "Input #0\n  Duration: 00:00:30.50, start: 0.0\nAt least one output file must be specified\n");
    auto d = audio_duration("/r/a.m4a", fake.env());
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_DOUBLE_EQ(*d, 30.5);
  }
  {
    FakeFfmpeg fake(1, "  Duration: N/A, bitrate: N/A\n");
    EXPECT_EQ(audio_duration("/r/a b.m4a", fake.env()).error().to_string(),
              "Capture failed: No duration reported for /r/a b.m4a");
  }
}

TEST(FfmpegRunner, HungFfmpegEndsAtTheLimit) {
  TempDir dir;
  // With exec the sleep replaces the shell, so ending the started process ends the sleep too, with
  // no child left holding its output open. Its 600 seconds are far beyond the 200 ms limit set
  // below.
  kivo::testing::write_text(dir / "ffmpeg", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  auto r = encode_m4a("a", "b", {[&] { return dir / "ffmpeg"; }, std::chrono::milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Capture failed: Failed to run ffmpeg: timed out after"))
      << r.error().to_string();
}

TEST(FfmpegPath, EnvironmentWinsUnchecked) {
  EnvGuard env("KIVO_FFMPEG", "/nowhere/ffmpeg");
  EXPECT_EQ(ffmpeg_path(), fs::path("/nowhere/ffmpeg"));
  // Set but empty still counts as set: the result is an empty path, with no fall back to another
  // ffmpeg. Starting it then fails with "program path has no file name".
  EnvGuard empty("KIVO_FFMPEG", "");
  EXPECT_EQ(ffmpeg_path(), fs::path(""));
}

// Run only by FfmpegPath.BesideTheExecutableBeforeThePath, in a copy of this program.
TEST(FfmpegPath, DISABLED_Probe) { std::printf("ffmpeg_path=%s\n", ffmpeg_path().c_str()); }

TEST(FfmpegPath, BesideTheExecutableBeforeThePath) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  TempDir dir;
  // The copy sits alone in a new directory, so the test decides whether an ffmpeg lies beside it.
  fs::copy_file(*self, dir / "kivo-copy");
  // The copy inherits this environment, where a set variable would win over both places tested
  // here.
  EnvGuard unset("KIVO_FFMPEG", std::nullopt);
  auto run = [&] {
    // The flag is needed because GoogleTest skips DISABLED_ tests by default. The filter keeps the
    // copy to the probe alone; without it the copy would run this very test and start copies of
    // its own.
    auto out = platform::run_collect({dir / "kivo-copy",
                                      {"--gtest_also_run_disabled_tests", "--gtest_filter=FfmpegPath.DISABLED_Probe"},
                                      std::nullopt},
                                     std::chrono::seconds(60));
    EXPECT_TRUE(out);
    // A run that failed gives an empty string, in which the searches below find nothing, so they
    // fail as well.
    return out ? out->stdout_data : std::string();
  };
  // Nothing lies beside the copy yet, so the bare name is left for the search path. The newline in
  // the pattern rules out a longer path.
  EXPECT_NE(run().find("ffmpeg_path=ffmpeg\n"), std::string::npos);
  kivo::testing::write_text(dir / "ffmpeg", "#!/bin/sh\n");
  EXPECT_NE(run().find("ffmpeg_path=" + (dir / "ffmpeg").string() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace kivo::audio
