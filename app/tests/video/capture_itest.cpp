// The video capture against the real X display and the real ffmpeg; run inside
// scripts/desktop-env.sh (Xvfb 1280x800x24).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/processes.h"
#include "platform/screen.h"
#include "support/test_support.h"
#include "support/window_manager.h"
#include "video/capture.h"
#include "video/mp4.h"

namespace kivo::video {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The X display of this session, as the application hands it to a capture.
VideoCaptureDeps on_x11() {
  VideoCaptureDeps deps;
  deps.screen = platform::make_system_screen();
  return deps;
}

// The window program of this folder: windows of known titles, sizes and colours.
class TestWindows {
 public:
  explicit TestWindows(std::vector<std::string> window_args, bool may_fail = false) {
    platform::SpawnOptions opts;
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    opts.tie_to_helper_job = false;
    auto child = platform::spawn({KIVO_TEST_WINDOWS, std::move(window_args), std::nullopt}, opts);
    if (!child) throw std::runtime_error("cannot start the window program: " + child.error().to_string());
    child_ = std::move(*child);
    auto line = child_.stdout_pipe().read_line();
    ready_ = line && *line && **line == "ready";
    if (!ready_ && !may_fail) throw std::runtime_error("the window program did not map its windows");
  }
  bool ready() const { return ready_; }
  ~TestWindows() {
    child_.stdin_pipe().close();
    if (!child_.wait_for(5000ms)) child_.kill();
  }
  // "color N RRGGBB", "close N", "iconify N".
  void command(const std::string& line) {
    if (!child_.stdin_pipe().write_all(line + "\n")) throw std::runtime_error("window program gone");
    expect_line("ok");
  }

 private:
  void expect_line(const std::string& want) {
    auto line = child_.stdout_pipe().read_line();
    if (!line || !*line || **line != want) throw std::runtime_error("window program did not say " + want);
  }
  platform::ChildProcess child_;
  bool ready_ = false;
};

std::string run(const std::string& program, std::vector<std::string> args) {
  auto out = platform::run_collect({program, std::move(args), std::nullopt}, 60000ms, false);
  if (!out) throw std::runtime_error(program + ": " + out.error().to_string());
  return out->stdout_data;
}

std::map<std::string, std::string> probe(const std::filesystem::path& file) {
  std::string out =
      run("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", file.string()});
  std::map<std::string, std::string> facts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) facts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return facts;
}

enum class Colour { Red, Green, Blue, Black, Other };

// The colour of each frame in a region of the video (x, y, width, height); a frame that lasts
// long is counted once.
std::vector<Colour> frame_colours(const std::filesystem::path& file, int x, int y, int w, int h) {
  std::string raw = run("ffmpeg", {"-v", "error", "-i", file.string(), "-vf",
                                   "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) +
                                       ":" + std::to_string(y) + ",scale=1:1",
                                   "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  std::vector<Colour> out;
  for (std::size_t i = 0; i + 2 < raw.size(); i += 3) {
    int r = static_cast<unsigned char>(raw[i]), g = static_cast<unsigned char>(raw[i + 1]),
        b = static_cast<unsigned char>(raw[i + 2]);
    auto high = [](int v) { return v > 180; };
    auto low = [](int v) { return v < 70; };
    if (low(r) && low(g) && low(b) && r + g + b < 60) {
      out.push_back(Colour::Black);
    } else if (high(r) && low(g) && low(b)) {
      out.push_back(Colour::Red);
    } else if (low(r) && high(g) && low(b)) {
      out.push_back(Colour::Green);
    } else if (low(r) && low(g) && high(b)) {
      out.push_back(Colour::Blue);
    } else {
      out.push_back(Colour::Other);
    }
  }
  return out;
}

std::size_t count(const std::vector<Colour>& v, Colour c) { return static_cast<std::size_t>(std::ranges::count(v, c)); }

// The frame count keeps pace with the time from start to stop, however slow the machine.
void expect_paced(std::uint64_t frames, std::chrono::steady_clock::duration ran, std::uint32_t rate) {
  double expected = std::chrono::duration<double>(ran).count() * rate;
  EXPECT_GE(static_cast<double>(frames), expected * 0.85 - 1) << "ran " << expected / rate << " s";
  EXPECT_LE(static_cast<double>(frames), expected + 2) << "ran " << expected / rate << " s";
}

// Waits, thirty seconds at most, until the capture has written `n` frames.
::testing::AssertionResult wait_for_frames(const VideoCapture& capture, std::uint64_t n) {
  for (int i = 0; i < 3000 && capture.frames_written() < n; ++i) std::this_thread::sleep_for(10ms);
  if (capture.frames_written() >= n) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the capture wrote " << capture.frames_written()
                                       << " frames in thirty seconds, "
                                       << "short of the " << n << " waited for";
}

// A stopped capture left an H.264 file of its output size holding every frame it wrote, as
// many as the time from start to stop asks for.
void expect_complete_video(const VideoCapture& capture, FrameSize size, std::chrono::steady_clock::duration ran) {
  EXPECT_EQ(capture.output_size(), size);
  // A plain file with its index first, as the player wants it; the encoder's work file is gone.
  auto layout = read_mp4_video(capture.output_path());
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_TRUE(layout->plays());
  EXPECT_TRUE(layout->index_first);
  EXPECT_FALSE(std::filesystem::exists(video_work_path(capture.output_path())));
  auto facts = probe(capture.output_path());
  EXPECT_EQ(facts["codec_name"], "h264");
  EXPECT_EQ(facts["width"], std::to_string(size.width));
  EXPECT_EQ(facts["height"], std::to_string(size.height));
  EXPECT_EQ(facts["nb_read_frames"], std::to_string(capture.frames_written()));
  expect_paced(capture.frames_written(), ran, capture.frame_rate());
}

TEST(ScreenCaptureOnX, RecordsTheDesktopAsH264WithBlackFramesWhileMuted) {
  TestWindows windows({"Kivo Red Corner:400x300:ff0000:0,0"});
  testing::TempDir dir;
  VideoCapture capture(dir / "video.mp4", VideoSource::screen(), 10, on_x11());
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture.start());
  // Muted once enough red frames are written: a loaded machine starts writing them later.
  ASSERT_TRUE(wait_for_frames(capture, 8));
  capture.set_muted(true);
  // Frames written just after muting may still be ones grabbed before it, when the capture
  // catches up on time it fell behind.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(wait_for_frames(capture, capture.frames_written() + 4));
  auto ran = std::chrono::steady_clock::now() - began;
  auto stopped = capture.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  expect_complete_video(capture, {1280, 800}, ran);

  auto colours = frame_colours(dir / "video.mp4", 100, 100, 100, 100);
  ASSERT_EQ(colours.size(), capture.frames_written());
  EXPECT_EQ(colours.front(), Colour::Red);
  EXPECT_EQ(colours.back(), Colour::Black);
  EXPECT_GE(count(colours, Colour::Red), 6u);
  EXPECT_GE(count(colours, Colour::Black), 4u);
  // Red until muted, black from then on.
  auto first_black = std::ranges::find(colours, Colour::Black);
  EXPECT_TRUE(std::all_of(first_black, colours.end(), [](Colour c) { return c == Colour::Black; }));
}

TEST(ScreenCaptureOnX, KillingFfmpegEndsTheCaptureAsAnEncodingFailure) {
  std::atomic<int> ffmpeg_pid{0};
  platform::set_spawn_observer([&](int pid) { ffmpeg_pid = pid; });
  testing::TempDir dir;
  VideoCapture capture(dir / "video.mp4", VideoSource::screen(), 10, on_x11());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(capture.start());
  // Past the first fragments, which reach the disk a second apart.
  for (int i = 0; i < 3000 && capture.frames_written() < 30; ++i) std::this_thread::sleep_for(10ms);
  platform::set_spawn_observer(nullptr);
  ASSERT_NE(ffmpeg_pid.load(), 0);
  run("kill", {"-KILL", std::to_string(ffmpeg_pid.load())});
  // The thread notices at its next write and ends by itself.
  for (int i = 0; i < 100; ++i) {
    auto before = capture.frames_written();
    std::this_thread::sleep_for(300ms);
    if (before == capture.frames_written()) break;
  }
  auto stopped = capture.stop();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stopped);
  auto n = std::to_string(capture.frames_written());
  EXPECT_EQ(stopped.error().to_string(), "Encoding failed: ffmpeg stopped taking frames after " + n +
                                             " frames (Broken pipe (os error 32)): ffmpeg ended with signal: 9 "
                                             "(SIGKILL)");
  EXPECT_THAT(err, HasSubstr("[video] ffmpeg pipe broken after " + n + " frames, stopping\n"));
  EXPECT_FALSE(capture.output_size());
  // What the encoder wrote before it died still plays.
  auto kept = read_mp4_video(dir / "video.mp4");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->plays());
  EXPECT_TRUE(kept->index_first);
  EXPECT_GE(kept->indexed_frames, 10u);
  EXPECT_LE(kept->indexed_frames, capture.frames_written());
  EXPECT_FALSE(std::filesystem::exists(dir / "_recording_video.mp4"));
}

// Stopped right after its start, a capture has a video that plays or none at all: never a file
// without a stream that the pages would offer.
TEST(ScreenCaptureOnX, AStopRightAfterTheStartLeavesAVideoThatPlaysOrNone) {
  for (auto after : {0ms, 50ms, 200ms}) {
    SCOPED_TRACE(after.count());
    testing::TempDir dir;
    VideoCapture capture(dir / "video.mp4", VideoSource::screen(), 12, on_x11());
    ASSERT_TRUE(capture.start());
    std::this_thread::sleep_for(after);
    auto stopped = capture.stop();
    EXPECT_FALSE(std::filesystem::exists(dir / "_recording_video.mp4"));
    if (stopped) {
      EXPECT_GE(capture.frames_written(), 1u);
      EXPECT_TRUE(plays_as_video(dir / "video.mp4"));
    } else {
      EXPECT_EQ(stopped.error().to_string(), "Capture failed: stopped before the first frame");
      EXPECT_EQ(capture.frames_written(), 0u);
      EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
    }
  }
}

TEST(WindowCaptureOnX, RecordsOneWindowFoundByPartOfItsTitle) {
  testing::WindowManager wm;
  TestWindows windows({"Kivo Test Red:320x240:ff0000:40,40", "Kivo Test Blue:200x160:0000ff:500,100"});
  testing::TempDir dir;
  VideoCapture capture(dir / "video.mp4", VideoSource::window("kivo test BLUE"), 10, on_x11());
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture.start());
  // Each change once enough frames of the one before are written: a loaded machine starts
  // writing them later.
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(wait_for_frames(capture, 5));
  windows.command("color 1 00ff00");
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(wait_for_frames(capture, capture.frames_written() + 4));
  capture.set_paused(true);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(wait_for_frames(capture, capture.frames_written() + 4));
  auto ran = std::chrono::steady_clock::now() - began;
  auto stopped = capture.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  expect_complete_video(capture, {200, 160}, ran);

  auto colours = frame_colours(dir / "video.mp4", 50, 40, 100, 80);
  ASSERT_EQ(colours.size(), capture.frames_written());
  EXPECT_EQ(colours.front(), Colour::Blue);
  EXPECT_EQ(colours.back(), Colour::Black);
  EXPECT_GE(count(colours, Colour::Blue), 4u);
  EXPECT_GE(count(colours, Colour::Green), 3u);
  EXPECT_GE(count(colours, Colour::Black), 3u);
  EXPECT_EQ(count(colours, Colour::Red), 0u);
}

// The times of a video's frames, in seconds, as a player shows them.
std::vector<double> frame_times(const std::filesystem::path& file) {
  std::string out = run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                                    "csv=p=0", file.string()});
  std::vector<double> times;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) times.push_back(std::stod(line));
  }
  return times;
}

TEST(WindowCaptureOnX, AVideoStartedTwentySecondsInBeginsWithTwentySecondsOfBlack) {
  TestWindows windows({"Kivo Late Red:320x240:ff0000:40,40"});
  testing::TempDir dir;
  VideoCapture capture(dir / "video.mp4", VideoSource::window("kivo late red"), 10, on_x11());
  capture.set_lead_in(20000ms);
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(2000ms);
  auto ran = std::chrono::steady_clock::now() - began;
  auto stopped = capture.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();

  // The file's time line is the recording's: the picture taken at 0:20 plays at 0:20.
  const auto times = frame_times(dir / "video.mp4");
  ASSERT_EQ(times.size(), capture.frames_written() + 2);
  EXPECT_DOUBLE_EQ(times[0], 0.0);
  EXPECT_NEAR(times[2], 20.0, 0.001);
  const double ran_s = std::chrono::duration<double>(ran).count();
  auto facts = run("ffprobe",
                   {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", (dir / "video.mp4").string()});
  EXPECT_NEAR(std::stod(facts), 20.0 + ran_s, 0.5);
  // Black before, the window's picture from the first captured frame on.
  auto colours = frame_colours(dir / "video.mp4", 50, 40, 100, 80);
  ASSERT_EQ(colours.size(), times.size());
  EXPECT_EQ(colours[0], Colour::Black);
  EXPECT_EQ(colours[1], Colour::Black);
  EXPECT_EQ(colours[2], Colour::Red);
  EXPECT_EQ(colours.back(), Colour::Red);
}

TEST(WindowCaptureOnX, AClosedWindowKeepsItsLastPictureUntilStop) {
  TestWindows windows({"Kivo Closing:160x120:00ff00:10,10"});
  testing::TempDir dir;
  VideoCapture capture(dir / "video.mp4", VideoSource::window("Kivo Closing"), 10, on_x11());
  ASSERT_TRUE(capture.start());
  std::this_thread::sleep_for(500ms);
  // The window's picture is there before it closes: a loaded machine starts writing frames later.
  ASSERT_TRUE(wait_for_frames(capture, 3));
  windows.command("close 0");
  auto at_close = capture.frames_written();
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(wait_for_frames(capture, at_close + 3));
  EXPECT_GT(capture.frames_written(), at_close + 2);
  auto stopped = capture.stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  auto colours = frame_colours(dir / "video.mp4", 40, 30, 80, 60);
  ASSERT_EQ(colours.size(), capture.frames_written());
  EXPECT_EQ(count(colours, Colour::Green), colours.size());
}

TEST(WindowCaptureOnX, ANameThatMatchesNoWindowIsReportedByStop) {
  TestWindows windows({"Kivo Present:160x120:00ff00"});
  testing::TempDir dir;
  VideoCapture capture(dir / "video.mp4", VideoSource::window("Kivo Absent"), 10, on_x11());
  ASSERT_TRUE(capture.start());
  auto stopped = capture.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(), "Window not found: Kivo Absent");
  EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
}

TEST(VideoCapture, AWaylandSessionWithoutXIsACaptureFailure) {
  testing::EnvGuard display("DISPLAY", std::nullopt);
  testing::EnvGuard session("XDG_SESSION_TYPE", "wayland");
  VideoCapture capture("/tmp/video.mp4", VideoSource::screen(), 30, on_x11());
  ASSERT_TRUE(capture.start());
  auto stopped = capture.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(),
            "Capture failed: no X11 display in this Wayland session; screen and window capture need an X server "
            "(Xwayland)");
  auto windows = platform::make_system_screen()->list_windows();
  ASSERT_FALSE(windows);
  EXPECT_THAT(windows.error(), HasSubstr("Wayland"));
}

}  // namespace

void PrintTo(const CapturableWindow& w, std::ostream* os) {
  *os << "{\"" << w.title << "\", \"" << w.process_name << "\"}";
}

namespace {

// Our test windows among the display's, as the pages would be offered them.
std::vector<CapturableWindow> ours() {
  auto screen = platform::make_system_screen();
  auto processes = platform::make_system_process_table();
  std::vector<CapturableWindow> out;
  for (const auto& w : enumerate_capturable_windows(*screen, *processes)) {
    if (w.title.starts_with("Kivo ")) out.push_back(w);
  }
  return out;
}

TEST(WindowListOnX, WithoutAWindowManagerListsTheRootsChildrenTopmostFirst) {
  TestWindows windows({"Kivo Small:50x50:ff0000", "Kivo A:300x200:00ff00", "Kivo B:300x200:0000ff:100,100"});
  EXPECT_EQ(ours(), (std::vector<CapturableWindow>{{"Kivo B", "kivo_test_windows"}, {"Kivo A", "kivo_test_windows"}}));
}

TEST(WindowListOnX, WithOpenboxLeavesOutMinimisedAndSmallWindows) {
  testing::WindowManager wm;
  TestWindows windows(
      {"Kivo Keep:300x200:00ff00:20,20", "Kivo Tiny:80x300:ff0000:400,20", "Kivo Hide:300x200:0000ff:20,300"});
  EXPECT_THAT(ours(), Contains(CapturableWindow{"Kivo Hide", "kivo_test_windows"}));
  EXPECT_THAT(ours(), Not(Contains(CapturableWindow{"Kivo Tiny", "kivo_test_windows"})));
  // The window manager takes its time, and may miss a request made while it settles a new
  // window: ask again now and then.
  std::vector<CapturableWindow> list;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) windows.command("iconify 2");
    list = ours();
    if (list.size() < 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(list, (std::vector<CapturableWindow>{{"Kivo Keep", "kivo_test_windows"}}));
}

}  // namespace
}  // namespace kivo::video
