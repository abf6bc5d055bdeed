#pragma once
// Video of the screen or of one window: raw frames at a fixed rate, piped into ffmpeg, which
// encodes H.264 into the recording's video.mp4. Paused or muted, the capture keeps its pace and
// sends black frames. Also the list of windows a user may pick for window capture.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/ffmpeg.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/screen.h"

namespace kivo::video {

using platform::FrameSize;

// What is captured: the whole screen, or the first top-level window whose title contains a
// search text (compared without regard to case).
struct VideoSource {
  enum class Kind { Screen, Window };
  Kind kind = Kind::Screen;
  std::string title;  // the search text of a Window source; may be empty

  static VideoSource screen() { return {}; }
  static VideoSource window(std::string search) { return {Kind::Window, std::move(search)}; }
  bool operator==(const VideoSource&) const = default;
};

struct VideoError {
  enum class Kind { CaptureFailed, EncodingFailed, WindowNotFound };
  Kind kind = Kind::CaptureFailed;
  std::string detail;  // for WindowNotFound the search text, unchanged

  static VideoError capture_failed(std::string d) { return {Kind::CaptureFailed, std::move(d)}; }
  static VideoError encoding_failed(std::string d) { return {Kind::EncodingFailed, std::move(d)}; }
  static VideoError window_not_found(std::string d) { return {Kind::WindowNotFound, std::move(d)}; }
  // "Capture failed: ...", "Encoding failed: ...", "Window not found: ...".
  std::string to_string() const;
  bool operator==(const VideoError&) const = default;
};

// One window the user may pick; the pages get it as {"title", "process_name"}.
struct CapturableWindow {
  std::string title;
  std::string process_name;  // executable file name, empty when it cannot be read
  bool operator==(const CapturableWindow&) const = default;
};

// Time as the capture loops see it, so tests can run them on a virtual clock.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_until(TimePoint t) = 0;
};
std::shared_ptr<Clock> steady_clock();

// Where the frames go: ffmpeg in the application, a recorder of frames in tests.
class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // One whole frame; an error text (the pipe's) when the encoder no longer takes frames.
  virtual std::expected<void, std::string> write(std::span<const std::uint8_t> frame) = 0;
  // Ends the input and waits for the encoder to finish the file; an error text when it failed.
  virtual std::expected<void, std::string> finish() = 0;
};

struct EncoderSettings {
  std::filesystem::path output;  // the finished video; ffmpeg writes its work file beside it
  FrameSize capture;
  FrameSize output_size;
  std::uint32_t frame_rate = 0;
  // Black before the first frame: a video started in mid-recording begins where the recording
  // did, so it plays in step with the audio, as a muted stretch would.
  std::chrono::milliseconds lead_in{0};
};
using EncoderFactory = std::function<std::expected<std::unique_ptr<FrameEncoder>, VideoError>(const EncoderSettings&)>;

// What a capture works with. The screen is the caller's choice (platform/devices.h); an empty
// clock or encoder takes the steady clock or ffmpeg.
struct VideoCaptureDeps {
  std::shared_ptr<platform::Screen> screen;
  std::shared_ptr<Clock> clock;
  EncoderFactory encoder;
};

// The flags shared between a capture's owner and its thread.
struct CaptureFlags {
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> muted{false};
  std::atomic<std::uint64_t> frames{0};  // frames handed to the encoder so far
};

// One capture: built idle, started once, stopped once. The recorder builds a new one for every
// start.
//
// Threads: one owner thread at a time calls start, stop and the destructor. start returns at
// once: opening the display, starting ffmpeg and every failure happen on the capture thread.
// stop blocks until that thread has ended, which includes ffmpeg finishing the work file (at
// most 30 s after its input ends) and the copy of its frames into the finished video (about as
// long as copying the file). The flag setters and accessors may be called from any thread and
// never block; the destructor does not wait either.
class VideoCapture {
 public:
  VideoCapture(std::filesystem::path output, VideoSource source, std::uint32_t frame_rate, VideoCaptureDeps deps = {});
  VideoCapture(VideoCapture&&) noexcept;
  VideoCapture& operator=(VideoCapture&&) noexcept;
  VideoCapture(const VideoCapture&) = delete;
  VideoCapture& operator=(const VideoCapture&) = delete;
  // Clears running without waiting: the thread ends at its next pass and ffmpeg finishes the
  // file on its own.
  ~VideoCapture();

  // Sets running and starts the capture thread. Refuses a frame rate that cannot pace; every
  // other failure happens on the thread and is reported by stop().
  std::expected<void, VideoError> start();
  // Clears running and waits for the thread; on success the output size is set and the output
  // is a video that plays. A stop before the first frame was written leaves no video and fails.
  // Without a thread (never started, or stopped before) it succeeds at once.
  std::expected<void, VideoError> stop();

  // How far into the recording the capture starts; the video then begins with that much black.
  // Takes effect at start().
  void set_lead_in(std::chrono::milliseconds lead_in) { lead_in_ = std::max(lead_in, std::chrono::milliseconds{0}); }
  std::chrono::milliseconds lead_in() const { return lead_in_; }

  // Black frames from the next pass while true.
  void set_paused(bool on) { flags_->paused = on; }
  void set_muted(bool on) { flags_->muted = on; }
  bool paused() const { return flags_->paused; }
  bool muted() const { return flags_->muted; }
  // Lets the thread begin to end now; stop() still has to be called for the outcome.
  void request_stop() { flags_->running = false; }
  bool running() const { return flags_->running; }
  std::uint64_t frames_written() const { return flags_->frames; }

  const std::filesystem::path& output_path() const { return output_; }
  const VideoSource& source() const { return source_; }
  std::uint32_t frame_rate() const { return frame_rate_; }
  std::optional<FrameSize> output_size() const { return output_size_; }

 private:
  struct Outcome;

  std::filesystem::path output_;
  VideoSource source_;
  std::shared_ptr<CaptureFlags> flags_;
  VideoCaptureDeps deps_;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
  std::optional<FrameSize> output_size_;
  std::uint32_t frame_rate_;
  std::chrono::milliseconds lead_in_{0};
};

// Output size: at most 1920 × 1080 keeping the aspect, both sides even.
FrameSize scaled_output_size(std::uint32_t width, std::uint32_t height);

// ffmpeg's arguments for raw BGRA frames in, H.264 out in fragments to the work file beside the
// output; a scale filter only when the sizes differ.
// A lead-in is made by ffmpeg itself: two black frames spanning it, ahead of the captured ones,
// in a file of variable frame rate, so a lead-in of an hour costs no more than one of a second.
std::vector<std::string> ffmpeg_video_args(const EncoderSettings& settings);
// Starts `ffmpeg` (tied to the helper job) reading frames from a pipe on its standard input; its
// standard error is left to the caller to drain.
std::expected<platform::ChildProcess, VideoError> spawn_ffmpeg_video(const EncoderSettings& settings,
                                                                     const std::filesystem::path& ffmpeg);
// The real encoder: the ffmpeg that `program` names at each start, fed through its standard
// input, its standard error drained. Its finish makes the output from the work file
// (restore_video, video/mp4.h).
EncoderFactory ffmpeg_encoder(std::function<std::filesystem::path()> program = audio::ffmpeg_path);

// The capture loops, as the capture thread runs them; exposed for tests. Each blocks its thread
// for the whole capture, until `running` is cleared or the capture fails.
struct LoopContext {
  std::filesystem::path output;
  std::uint32_t frame_rate = 0;
  std::shared_ptr<CaptureFlags> flags;
  VideoCaptureDeps deps;  // every member set
  // When the capture was asked to start: the video's time line begins here, so the time spent
  // opening the display and starting ffmpeg is filled too. Unset, it begins at the first pass.
  std::optional<Clock::TimePoint> started;
  std::chrono::milliseconds lead_in{0};  // black ahead of the first frame (EncoderSettings)
};
std::expected<FrameSize, VideoError> desktop_capture_loop(const LoopContext& ctx);
std::expected<FrameSize, VideoError> window_capture_loop(const LoopContext& ctx, const std::string& search);
std::expected<FrameSize, VideoError> video_capture_thread(const LoopContext& ctx, const VideoSource& source);

// The first window, topmost first, whose title contains `search` after full Unicode
// lower-casing of both; windows without a title are passed over.
std::expected<std::optional<platform::WindowInfo>, std::string> find_window(platform::Screen& screen,
                                                                            const std::string& search);

// The windows a user may pick: shown, not minimised, titled (not a shell title), at least
// 100 × 100 when the size is known, and not owned by a shell helper or by us.
std::vector<CapturableWindow> capturable_windows(const std::vector<platform::WindowInfo>& windows,
                                                 platform::ProcessTable& processes);
// Over the screen's windows; a window system that cannot be reached gives an empty list (logged).
// Blocks for a few round trips to the display; any thread.
std::vector<CapturableWindow> enumerate_capturable_windows(platform::Screen& screen, platform::ProcessTable& processes);

}  // namespace kivo::video
