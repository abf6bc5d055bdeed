/*
 * Tests the capture code against a fake screen, a recording encoder and, for the loops, a clock
 * that moves without real waiting. A Harness builds the LoopContext, and the test calls a loop on
 * its own thread: the loop grabs a scripted picture, hands it to RecordingEncoder and sleeps on
 * VirtualClock, whose on_sleep hook changes the shared CaptureFlags to pause, mute or end it. What
 * reached the encoder is then read back from RecordedFrames, where the first byte of a frame
 * identifies its picture. The hook or limit has to be set before the loop is called, since nothing
 * else clears the running flag. The VideoCapture tests go through start() and stop() instead, with
 * a real thread and the steady clock.
 */
#include "video/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_processes.h"
#include "platform/fake/fake_screen.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::video {
namespace {

using namespace std::chrono_literals;
using platform::WindowInfo;
using platform::fake::FakeFrameSource;
using platform::fake::FakeScreen;
using ::testing::HasSubstr;

// A clock that only moves when the loop sleeps (or a test pushes it); `on_sleep` sees every
// new time.
class VirtualClock final : public Clock {
 public:
  TimePoint now() override { return t_; }
  void sleep_until(TimePoint t) override {
    // A target already in the past leaves the time as it is, so a loop that is running late cannot
    // turn the clock back. The hook below still runs, which lets a late loop be ended too.
    if (t > t_) t_ = t;
    ++sleeps_;
    // The hook runs before the sleep returns, so a flag it sets is already in place when the loop
    // wakes for its next pass.
    if (on_sleep) on_sleep(t_ - start_);
  }
  // Moves time without running on_sleep, as slow work inside a pass would. A limit set by run_for
  // is therefore noticed at the next sleep, not here.
  void advance(std::chrono::nanoseconds d) { t_ += d; }
  std::function<void(std::chrono::nanoseconds since_start)> on_sleep;
  int sleeps() const { return sleeps_; }

 private:
  // Starting well past the clock's zero leaves room for a test to name an earlier start, such as
  // now() - 250ms. This field must stay above t_, which is initialised from it.
  TimePoint start_ = TimePoint{} + 1000s;
  TimePoint t_ = start_;
  int sleeps_ = 0;
};

// Keeps the first byte of every frame it is given.
struct RecordedFrames {
  // Guards the record, because VideoCapture writes frames from its own thread. The tests read the
  // other fields without it, but not until the loop or stop() has returned.
  std::mutex mutex;
  std::vector<std::uint8_t> first_bytes;
  std::vector<std::size_t> sizes;
  std::optional<EncoderSettings> settings;
  bool finished = false;
  // How many frames are accepted before a write fails: with 5, frames 0 to 4 are kept and the
  // sixth write is refused. A refused frame is not added, so the count stays at 5 and further
  // writes fail as well.
  std::optional<std::size_t> fail_write_at;
  std::optional<std::string> finish_error;

  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::uint8_t> bytes() {
    std::lock_guard g(mutex);
    return first_bytes;
  }
};

// Shares ownership of the record with the test, so the frames can still be read after the loop has
// destroyed its encoder.
class RecordingEncoder final : public FrameEncoder {
 public:
  explicit RecordingEncoder(std::shared_ptr<RecordedFrames> r) : r_(std::move(r)) {}
  std::expected<void, std::string> write(std::span<const std::uint8_t> frame) override {
    std::lock_guard g(r_->mutex);
    if (r_->fail_write_at && *r_->fail_write_at == r_->first_bytes.size()) {
      return std::unexpected("Broken pipe (os error 32)");
    }
    // An empty frame is recorded as 0, the same as a black one; the sizes list tells the two
    // apart.
    r_->first_bytes.push_back(frame.empty() ? 0 : frame[0]);
    r_->sizes.push_back(frame.size());
    return {};
  }
  std::expected<void, std::string> finish() override {
    std::lock_guard g(r_->mutex);
    // Set before the error is considered, so a test can see that the encoder was ended even when
    // ending it fails.
    r_->finished = true;
    if (r_->finish_error) return std::unexpected(*r_->finish_error);
    return {};
  }

 private:
  std::shared_ptr<RecordedFrames> r_;
};

EncoderFactory recording_encoder(std::shared_ptr<RecordedFrames> r) {
  return [r](const EncoderSettings& s) -> std::expected<std::unique_ptr<FrameEncoder>, VideoError> {
    {
      std::lock_guard g(r->mutex);
      // Filled in when the loop asks for an encoder, so settings that are still empty afterwards
      // prove that none was started.
      r->settings = s;
    }
    return std::make_unique<RecordingEncoder>(r);
  };
}

// Makes a window that can be captured as it stands: viewable and with a known size. Tests then
// spoil one property at a time. Without a pid the window belongs to no known process.
WindowInfo window(std::uint64_t id, std::string title, std::uint32_t w = 640, std::uint32_t h = 480,
                  std::optional<std::uint32_t> pid = std::nullopt) {
  WindowInfo info;
  info.id = id;
  info.title = std::move(title);
  info.viewable = true;
  info.size = platform::FrameSize{w, h};
  info.pid = pid;
  return info;
}

FakeFrameSource::Script frames_of(std::uint32_t w, std::uint32_t h,
                                  std::function<std::uint8_t(std::uint64_t)> picture = nullptr) {
  FakeFrameSource::Script s;
  s.size = {w, h};
  // With no picture function given, the script keeps its own default instead of receiving an empty
  // function.
  if (picture) s.picture = std::move(picture);
  return s;
}

// Leaves the size at the script's default. The window test that uses it expects frames of the
// window's own size.
FakeFrameSource::Script picture_of(std::uint8_t value) {
  FakeFrameSource::Script s;
  s.picture = [value](std::uint64_t) { return value; };
  return s;
}

struct Harness {
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<RecordedFrames> frames = std::make_shared<RecordedFrames>();
  std::shared_ptr<CaptureFlags> flags = std::make_shared<CaptureFlags>();

  // The loops go on while this flag is set, so it must be true before one is called. The test of
  // an early stop clears it again.
  Harness() { flags->running = true; }
  LoopContext ctx(std::uint32_t rate) {
    // The last value is the moment the video began. Left empty, the video begins with the first
    // pass; a test that needs an earlier beginning sets ctx.started itself.
    return LoopContext{"/tmp/out/video.mp4", rate, flags, {screen, clock, recording_encoder(frames)}, std::nullopt};
  }
  // Ends the loop once the virtual clock has passed `limit`.
  void run_for(std::chrono::nanoseconds limit) {
    // The hook keeps a pointer to this Harness, which therefore must stay where it is and outlive
    // the loop. Reaching the limit exactly already ends the loop: at 10 frames per second, 2 s
    // gives the frames of 0 to 1.9 s, 20 in number, and none at 2 s.
    clock->on_sleep = [this, limit](std::chrono::nanoseconds t) {
      if (t >= limit) flags->running = false;
    };
  }
};

TEST(ScaledOutputSize, KeepsSmallSizesEvenAndFitsLargeOnesInto1080p) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  // Large sizes shrink by one factor for both sides, then each side is cut down to a whole even
  // number, as yuv420p needs. For 3440x1440 the height is 1440 * 1920 / 3440 = 803.7, cut to 803
  // and then 802. For 1080x1920 the height is the limit, and the width 607.5 becomes 606. A side
  // of 1 ends as 0.
  for (auto c : std::vector<Case>{{1920, 1080, 1920, 1080},
                                  {1366, 768, 1366, 768},
                                  {1365, 767, 1364, 766},
                                  {1921, 1080, 1920, 1078},
                                  {2560, 1440, 1920, 1080},
                                  {3840, 2160, 1920, 1080},
                                  {3440, 1440, 1920, 802},
                                  {1080, 1920, 606, 1080},
                                  {1, 1, 0, 0},
                                  {0, 0, 0, 0}}) {
    EXPECT_EQ(scaled_output_size(c.w, c.h), (FrameSize{c.ow, c.oh})) << c.w << "x" << c.h;
  }
}

// What follows the inputs and filters of every encoder command line: H.264 in fragments that
// reach the disk as they are made, into the work file beside the video.
std::vector<std::string> encoded_to_work_file(std::vector<std::string> head) {
  // The fragment duration is in microseconds, so a fragment holds about one second, which bounds
  // how much a kill can lose. The output is the work file, although the settings in these tests
  // name /rec/video.mp4.
  for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "28", "-pix_fmt",
                        "yuv420p", "-movflags", "+empty_moov+default_base_moof", "-frag_duration", "1000000",
                        "-flush_packets", "1", "-y", "/rec/_recording_video.mp4"}) {
    head.emplace_back(a);
  }
  return head;
}

TEST(FfmpegVideoArgs, ScaleFilterOnlyWhenTheSizeChanges) {
  EncoderSettings same{"/rec/video.mp4", {1280, 800}, {1280, 800}, 30};
  EXPECT_EQ(ffmpeg_video_args(same), encoded_to_work_file({"-f", "rawvideo", "-pixel_format", "bgra", "-video_size",
                                                           "1280x800", "-framerate", "30", "-i", "pipe:0"}));
  EncoderSettings scaled{"/rec/video.mp4", {2560, 1440}, {1920, 1080}, 15};
  auto args = ffmpeg_video_args(scaled);
  auto vf = std::ranges::find(args, "-vf");
  // Must stop the test here if the option is absent, since the next lines read the arguments on
  // both sides of it.
  ASSERT_NE(vf, args.end());
  EXPECT_EQ(*(vf + 1), "scale=1920:1080");
  EXPECT_EQ(*(vf - 1), "pipe:0");
}

TEST(FfmpegVideoArgs, ALeadInIsTwoBlackFramesAheadOfTheCapturedOnes) {
  EncoderSettings late{"/rec/video.mp4", {2560, 1440}, {1920, 1080}, 15, std::chrono::milliseconds(20250)};
  // The lead is 20250 ms long and its rate is 2000/20250, one frame per 10.125 s, which makes two
  // frames. It is made in the capture size and in bgra because concat needs both inputs alike, so
  // scaling comes after the join. The vfr mode keeps the two long frames from being repeated to
  // fill the output rate.
  EXPECT_EQ(ffmpeg_video_args(late),
            encoded_to_work_file({"-f",
                                  "rawvideo",
                                  "-pixel_format",
                                  "bgra",
                                  "-video_size",
                                  "2560x1440",
                                  "-framerate",
                                  "15",
                                  "-i",
                                  "pipe:0",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "color=c=black:s=2560x1440:r=2000/20250:d=20.250",
                                  "-filter_complex",
                                  "[1:v]format=bgra[lead];[lead][0:v]concat=n=2:v=1:a=0,scale=1920:1080[v]",
                                  "-map",
                                  "[v]",
                                  "-fps_mode",
                                  "vfr",
                                  "-r",
                                  "15"}));
  EncoderSettings same{"/rec/video.mp4", {1280, 800}, {1280, 800}, 30, std::chrono::milliseconds(500)};
  auto args = ffmpeg_video_args(same);
  EXPECT_EQ(std::ranges::find(args, "-vf"), args.end());
  // With equal sizes the graph ends right after concat, without a scale step.
  EXPECT_NE(std::ranges::find(args, "[1:v]format=bgra[lead];[lead][0:v]concat=n=2:v=1:a=0[v]"), args.end());
}

TEST(VideoErrorText, ShowsTheVariantAndItsDetail) {
  EXPECT_EQ(VideoError::capture_failed("x").to_string(), "Capture failed: x");
  EXPECT_EQ(VideoError::encoding_failed("No ffmpeg stdin").to_string(), "Encoding failed: No ffmpeg stdin");
  // The spaces around the title are kept, so the message shows exactly what was searched for.
  EXPECT_EQ(VideoError::window_not_found(" Zoom ").to_string(), "Window not found:  Zoom ");
}

TEST(SpawnFfmpegVideo, AMissingProgramIsAnEncodingFailure) {
  testing::TempDir dir;
  // The program path lies in a fresh temporary directory where nothing was created. The failure
  // has to come from the spawn call itself, not from a later write to the pipe.
  auto child = spawn_ffmpeg_video({dir / "video.mp4", {64, 64}, {64, 64}, 5}, dir / "no-ffmpeg");
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(),
            "Encoding failed: Failed to start ffmpeg: No such file or directory (os error 2)");
}

TEST(FindWindow, MatchesPartOfTheTitleWithoutRegardToCaseTopmostFirst) {
  FakeScreen screen;
  screen.add_window(window(1, ""));
  screen.add_window(window(2, "Notes — ÄRGER im Büro"));
  screen.add_window(window(3, "Zoom Meeting"));
  screen.add_window(window(4, "zoom meeting (2)"));
  auto pick = [&](const std::string& s) {
    auto w = find_window(screen, s);
    // The result has two layers: an error if the windows cannot be listed, and an empty value if
    // none matches. No match must count as success, and pick turns it into 0, an id that no window
    // here has.
    EXPECT_TRUE(w);
    return w && *w ? (*w)->id : 0;
  };
  // Windows 3 and 4 both match, and the one listed first wins.
  EXPECT_EQ(pick("zoom MEETING"), 3u);
  // Ignoring case has to work beyond ASCII: the title holds a capital Ä.
  EXPECT_EQ(pick("ärger"), 2u);
  EXPECT_EQ(pick("(2)"), 4u);
  EXPECT_EQ(pick(""), 2u);  // the first window that has a title
  EXPECT_EQ(pick("Teams"), 0u);
}

TEST(CapturableWindows, LeavesOutWhatAUserCannotOrShouldNotPick) {
  platform::fake::FakeProcessTable processes;
  processes.set(10, "zoom");
  processes.set(11, "KIVO");
  processes.set(12, "SearchHost");
  processes.set(13, std::nullopt);  // a process we may not look at
  processes.set(14, "kivo v2");
  std::vector<WindowInfo> list;
  list.push_back(window(1, "Zoom Meeting", 800, 600, 10));
  auto minimised = window(2, "Minimised", 800, 600, 10);
  minimised.minimised = true;
  list.push_back(minimised);
  auto hidden = window(3, "Unmapped", 800, 600, 10);
  hidden.viewable = false;
  list.push_back(hidden);
  // Each side is tested on its own: 99 in either one leaves the window out, while 100x100 below is
  // kept.
  list.push_back(window(4, "Narrow", 99, 600, 10));
  list.push_back(window(5, "Flat", 600, 99, 10));
  list.push_back(window(6, "Just big enough", 100, 100, 10));
  auto unknown_size = window(7, "Size unknown", 0, 0, 10);
  // An unknown size is not the same as a small one. The 0x0 that window() stored would count as
  // too small, so it is removed to show that a window of unknown size stays.
  unknown_size.size.reset();
  list.push_back(unknown_size);
  list.push_back(window(8, "", 800, 600, 10));
  list.push_back(window(9, "Program Manager", 800, 600, 10));
  list.push_back(window(10, "start", 800, 600, 10));  // the shell titles match with case
  list.push_back(window(11, "Kivo", 800, 600, 11));
  list.push_back(window(12, "Search box", 800, 600, 12));
  list.push_back(window(13, "Locked away", 800, 600, 13));
  list.push_back(window(14, "No pid", 800, 600));
  list.push_back(window(15, "Kivo second", 800, 600, 14));
  list.push_back(window(16, "Zoom Meeting", 800, 600, 10));  // duplicates stay

  // The list keeps the order of the input. A process whose name cannot be read and a window
  // without a pid both give an empty process name and do not drop the window.
  EXPECT_EQ(capturable_windows(list, processes), (std::vector<CapturableWindow>{{"Zoom Meeting", "zoom"},
                                                                                {"Just big enough", "zoom"},
                                                                                {"Size unknown", "zoom"},
                                                                                {"start", "zoom"},
                                                                                {"Locked away", ""},
                                                                                {"No pid", ""},
                                                                                {"Zoom Meeting", "zoom"}}));
}

TEST(CapturableWindows, AnUnreachableWindowSystemGivesAnEmptyListAndALogLine) {
  log::Capture logs;
  FakeScreen screen;
  screen.set_unavailable("cannot open the X11 display");
  platform::fake::FakeProcessTable processes;
  // The failure is not passed to the caller, who sees the same empty list as on a screen without
  // windows. The log line is what tells the two apart.
  EXPECT_TRUE(enumerate_capturable_windows(screen, processes).empty());
  EXPECT_TRUE(logs.contains(log::Level::warn, "kivo_lib::video::capture", "cannot open the X11 display"));
}

TEST(DesktopLoop, WritesAFrameEveryIntervalAndLogsTheSizes) {
  log::Capture logs;
  Harness h;
  h.screen->set_desktop(frames_of(2560, 1440));
  h.run_for(2s);
  auto out = desktop_capture_loop(h.ctx(10));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, (FrameSize{1920, 1080}));
  // Frames at 0, 0.1, ..., 1.9 s; the loop ends when it wakes at 2 s.
  EXPECT_EQ(h.frames->bytes().size(), 20u);
  EXPECT_EQ(h.flags->frames, 20u);
  // Frames reach the encoder at the full captured size, four bytes per pixel. Scaling to 1920x1080
  // is left to the encoder, which is told both sizes in its settings.
  EXPECT_EQ(h.frames->sizes.front(), 2560u * 1440u * 4u);
  EXPECT_TRUE(h.frames->finished);
  EXPECT_EQ(h.frames->settings->capture, (FrameSize{2560, 1440}));
  EXPECT_EQ(h.frames->settings->output_size, (FrameSize{1920, 1080}));
  EXPECT_TRUE(logs.contains(log::Level::info, "kivo_lib::video::capture",
                            "[video] Desktop capture: 2560x1440 \u2192 1920x1080 @ 10fps"));
}

TEST(DesktopLoop, ALatePassCatchesUpWithRepeatedFrames) {
  Harness h;
  // The grab of frame 3 takes 0.35 s: the pass at 0.65 s writes the frames of 0.4, 0.5 and 0.6 s.
  auto script = frames_of(64, 48, [](std::uint64_t n) { return static_cast<std::uint8_t>(n + 1); });
  script.on_grab = [clock = h.clock](std::uint64_t n) {
    if (n == 3) clock->advance(350ms);
  };
  h.screen->set_desktop(script);
  h.run_for(1s);
  ASSERT_TRUE(desktop_capture_loop(h.ctx(10)));
  // Picture 4 is written once although its grab ends at 0.65 s, so the number of frames due is
  // settled before the grab. The next pass grabs picture 5 and writes it three times. Pictures 6,
  // 7 and 8 follow at 0.7, 0.8 and 0.9 s, which brings the count back to ten frames for one
  // second.
  EXPECT_EQ(h.frames->bytes(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 5, 5, 6, 7, 8}));
}

TEST(DesktopLoop, TheTimeSpentStartingIsFilledWithTheFirstPicture) {
  Harness h;
  h.screen->set_desktop(frames_of(16, 16, [](std::uint64_t n) { return static_cast<std::uint8_t>(n + 1); }));
  h.run_for(500ms);
  LoopContext ctx = h.ctx(10);
  // After the three frames of the first pass, the frames of 0.3 to 0.7 s are written one by one,
  // five more. Passes thus keep to the video's time grid, not to steps counted from the first
  // pass.
  ctx.started = h.clock->now() - 250ms;
  ASSERT_TRUE(desktop_capture_loop(ctx));
  // The video began 0.25 s before the first pass, whose picture fills 0, 0.1 and 0.2 s; the
  // loop ends 0.5 s after that pass, at 0.75 s of video.
  EXPECT_EQ(h.frames->bytes(), (std::vector<std::uint8_t>{1, 1, 1, 2, 3, 4, 5, 6}));
}

TEST(DesktopLoop, PausedOrMutedPassesWriteBlackFramesAndTheCountGoesOn) {
  Harness h;
  // The picture is not 0, so a 0 in the record can come only from a black frame.
  h.screen->set_desktop(frames_of(32, 32, [](std::uint64_t) { return std::uint8_t{0x7f}; }));
  h.clock->on_sleep = [f = h.flags](std::chrono::nanoseconds t) {
    // Both ranges leave out their end. The passes at 0.3 and 0.4 s are paused and those at 0.7 and
    // 0.8 s muted, which makes frames 3, 4, 7 and 8 black.
    f->paused = t >= 300ms && t < 500ms;
    f->muted = t >= 700ms && t < 900ms;
    if (t >= 1s) f->running = false;
  };
  ASSERT_TRUE(desktop_capture_loop(h.ctx(10)));
  EXPECT_EQ(h.frames->bytes(), (std::vector<std::uint8_t>{0x7f, 0x7f, 0x7f, 0, 0, 0x7f, 0x7f, 0, 0, 0x7f}));
}

// None of these cases sets a time limit and the running flag stays true, so the loop has to return
// because of the failure itself.
TEST(DesktopLoop, SetUpFailuresEndTheCaptureBeforeAnyFrame) {
  {
    Harness h;
    h.screen->set_unavailable("no X11 display in this Wayland session");
    auto out = desktop_capture_loop(h.ctx(10));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Capture failed: no X11 display in this Wayland session");
  }
  {
    Harness h;
    h.screen->set_desktop(frames_of(0, 0));
    auto out = desktop_capture_loop(h.ctx(10));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(),
              "Capture failed: X server returned 0x0 desktop \u2014 display may be locked or inaccessible");
    EXPECT_FALSE(h.frames->settings);  // no encoder started
  }
  {
    Harness h;
    h.screen->set_desktop(frames_of(32, 32));
    LoopContext ctx = h.ctx(10);
    ctx.deps.encoder = [](const EncoderSettings&) -> std::expected<std::unique_ptr<FrameEncoder>, VideoError> {
      return std::unexpected(VideoError::encoding_failed("No ffmpeg stdin"));
    };
    auto out = desktop_capture_loop(ctx);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Encoding failed: No ffmpeg stdin");
  }
}

TEST(DesktopLoop, AStopBeforeTheFirstFrameLeavesNoVideo) {
  Harness h;
  h.screen->set_desktop(frames_of(640, 360));
  h.flags->running = false;
  auto out = desktop_capture_loop(h.ctx(10));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Capture failed: stopped before the first frame");
  // The encoder is started before the running flag is first looked at, so it must also be ended on
  // this path.
  EXPECT_TRUE(h.frames->finished) << "the encoder is ended all the same";
  EXPECT_TRUE(h.frames->bytes().empty());
}

TEST(DesktopLoop, AFailingSourceEndsTheCaptureAndKeepsTheFramesSoFar) {
  Harness h;
  auto script = frames_of(32, 32);
  // Grabs count from 0, so grabs 0 to 3 succeed and four frames are written. The 10 s limit merely
  // ends the loop should the failure go unnoticed.
  script.fail_at = 4;
  script.failure = "XShmGetImage: BadMatch";
  h.screen->set_desktop(script);
  h.run_for(10s);
  auto out = desktop_capture_loop(h.ctx(10));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "Capture failed: XShmGetImage: BadMatch");
  EXPECT_EQ(h.frames->bytes().size(), 4u);
  EXPECT_TRUE(h.frames->finished);
}

TEST(DesktopLoop, AnEncoderThatStopsTakingFramesIsAnEncodingFailure) {
  Harness h;
  h.screen->set_desktop(frames_of(32, 32));
  h.frames->fail_write_at = 5;
  // After a failed write the encoder is still finished, because its closing error says why the
  // pipe broke. The expected message carries both, the write error in brackets and this one after
  // it.
  h.frames->finish_error = "ffmpeg ended with signal: 9 (SIGKILL)";
  h.run_for(10s);
  ::testing::internal::CaptureStderr();
  auto out = desktop_capture_loop(h.ctx(10));
  // Taken before the assertions, since one that leaves the test early would otherwise leave stderr
  // redirected for the tests that follow.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Encoding failed: ffmpeg stopped taking frames after 5 frames (Broken pipe (os error 32)): ffmpeg ended "
            "with signal: 9 (SIGKILL)");
  EXPECT_THAT(err, HasSubstr("[video] ffmpeg pipe broken after 5 frames, stopping\n"));
  EXPECT_THAT(err, HasSubstr("[video] Captured 5 frames\n"));
}

TEST(DesktopLoop, AnEncoderThatFailsToFinishIsAnEncodingFailure) {
  Harness h;
  h.screen->set_desktop(frames_of(32, 32));
  // The frames themselves are written without trouble. Success still depends on finish(), as a
  // disk error may show up only when the encoder ends.
  h.frames->finish_error = "ffmpeg ended with exit status: 1: /rec/video.mp4: No space left on device";
  h.run_for(300ms);
  auto out = desktop_capture_loop(h.ctx(10));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "Encoding failed: ffmpeg ended with exit status: 1: /rec/video.mp4: No space left on device");
}

TEST(WindowLoop, CapturesTheFirstMatchingWindowAtItsSizeEveryInterval) {
  Harness h;
  h.screen->add_window(window(7, "Other", 300, 200), picture_of(1));
  h.screen->add_window(window(8, "Weekly Zoom Meeting", 1001, 501), picture_of(2));
  h.run_for(500ms);
  ::testing::internal::CaptureStderr();
  auto out = window_capture_loop(h.ctx(4), "zoom meeting");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, (FrameSize{1000, 500}));
  // At 4 frames per second the frames fall at 0 and 0.25 s, and the wake at 0.5 s ends the loop.
  // The value 2 shows that they come from the second window, since the first does not match.
  EXPECT_EQ(h.frames->bytes(), (std::vector<std::uint8_t>{2, 2}));
  EXPECT_EQ(h.frames->sizes.front(), 1001u * 501u * 4u);
  EXPECT_THAT(err, HasSubstr("[video] Window capture 'zoom meeting': 1001x501 \u2192 1000x500 @ 4fps\n"));
  EXPECT_THAT(err, HasSubstr("[video] Captured 2 frames from 'zoom meeting'\n"));
}

TEST(WindowLoop, NoMatchOrNoSizeEndsAtOnce) {
  {
    Harness h;
    h.screen->add_window(window(1, "Teams"));
    auto out = window_capture_loop(h.ctx(10), "Zoom");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Window not found: Zoom");
    // The title is searched before a frame source is opened, so a failed search leaves nothing to
    // release.
    EXPECT_EQ(h.screen->opened_windows(), 0);
  }
  {
    Harness h;
    // One side of zero is enough to refuse the window.
    h.screen->add_window(window(1, "Zoom", 0, 400));
    auto out = window_capture_loop(h.ctx(10), "Zoom");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "Capture failed: Window has zero dimensions");
  }
}

TEST(VideoCapture, RefusesAFrameRateThatCannotPace) {
  // These are the values just outside the accepted range. The dependencies are left empty because
  // the rate is refused before they are needed.
  for (std::uint32_t rate : {0u, 1001u}) {
    VideoCapture capture("/tmp/video.mp4", VideoSource::screen(), rate, {});
    auto started = capture.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(),
              "Capture failed: frame rate must be between 1 and 1000 frames per second, not " + std::to_string(rate));
    EXPECT_FALSE(capture.running());
    EXPECT_TRUE(capture.stop());  // nothing was started
  }
}

TEST(VideoCapture, WithoutAScreenStopReportsACaptureFailure) {
  VideoCapture capture("/tmp/video.mp4", VideoSource::screen(), 30,
                       {nullptr, steady_clock(), recording_encoder(std::make_shared<RecordedFrames>())});
  // A missing screen does not make start() fail. It is found on the capture thread, so the error
  // arrives through stop().
  ASSERT_TRUE(capture.start());
  auto stopped = capture.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "Capture failed: no screen to capture");
}

TEST(VideoCapture, StopReportsTheThreadsOutcomeOnceThenSucceedsKeepingTheSize) {
  auto screen = std::make_shared<FakeScreen>();
  screen->set_desktop(frames_of(640, 360));
  auto frames = std::make_shared<RecordedFrames>();
  VideoCapture capture("/tmp/video.mp4", VideoSource::screen(), 100,
                       {screen, steady_clock(), recording_encoder(frames)});
  EXPECT_FALSE(capture.output_size());
  // Set before start(), so that the first frame is already black. Set afterwards, a frame with a
  // picture could slip in and break the check that each byte is 0.
  capture.set_paused(true);  // a capture started in a paused recording
  ASSERT_TRUE(capture.start());
  EXPECT_TRUE(capture.running());
  while (capture.frames_written() < 3) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(capture.stop());
  EXPECT_EQ(capture.output_size(), (FrameSize{640, 360}));
  EXPECT_EQ(capture.frame_rate(), 100u);
  EXPECT_TRUE(frames->finished);
  EXPECT_EQ(frames->bytes().size(), capture.frames_written());
  EXPECT_THAT(frames->bytes(), ::testing::Each(0));
  // The outcome was handed over by the first stop(). A second call finds nothing to end and
  // succeeds, and the output size stays readable.
  ASSERT_TRUE(capture.stop());
  EXPECT_EQ(capture.output_size(), (FrameSize{640, 360}));
}

TEST(VideoCapture, AWindowThatIsNotThereIsReportedByStop) {
  auto screen = std::make_shared<FakeScreen>();
  VideoCapture capture("/tmp/video.mp4", VideoSource::window("Zoom Meeting"), 30,
                       {screen, steady_clock(), recording_encoder(std::make_shared<RecordedFrames>())});
  ASSERT_TRUE(capture.start());
  // This may come before the thread has looked for the window. The search must therefore run even
  // when a stop has already been asked for, or the error would be a different one.
  auto stopped = capture.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "Window not found: Zoom Meeting");
  EXPECT_FALSE(capture.output_size());
  EXPECT_TRUE(capture.stop());
}

TEST(VideoCapture, AFailureThatEscapesTheThreadIsAPanic) {
  log::Capture logs;
  auto screen = std::make_shared<FakeScreen>();
  screen->set_desktop(frames_of(32, 32));
  EncoderFactory throwing = [](const EncoderSettings&) -> std::expected<std::unique_ptr<FrameEncoder>, VideoError> {
    // An exception that left a std::thread would end the whole process, so the capture thread has
    // to catch it. The caller gets a fixed message, and the exception's own text goes to the log.
    throw std::runtime_error("out of memory");
  };
  VideoCapture capture("/tmp/video.mp4", VideoSource::screen(), 30, {screen, steady_clock(), throwing});
  ASSERT_TRUE(capture.start());
  auto stopped = capture.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "Capture failed: Capture thread panicked");
  EXPECT_TRUE(logs.contains(log::Level::err, "kivo_lib::video::capture", "out of memory"));
}

}  // namespace
}  // namespace kivo::video
