/*
 * Records the desktop or one window by feeding raw pictures at a fixed rate to an ffmpeg child
 * process. VideoCapture starts a thread that finds the picture source, settles the capture and
 * output sizes and runs a paced loop into an encoder. ffmpeg writes a work file, and finishing the
 * encoder turns that into the final video. The controlling side and the thread share a set of
 * flags, through which the recording is stopped, paused or muted, and an outcome that the thread
 * fills as its last act. Stopping clears the running flag, joins the thread and only then reads
 * the outcome.
 */
#include "video/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <string_view>

#include "audio/ffmpeg.h"
#include "platform/filesystem.h"
#include "util/log.h"
#include "util/text.h"
#include "video/mp4.h"

namespace kivo::video {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "kivo_lib::video::capture";
// Highest rate whose frame times still fall on distinct milliseconds.
constexpr std::uint32_t kMaxFrameRate = 1000;
// How long ffmpeg may take to finish the file once its input has ended.
constexpr auto kFinishLimit = 30s;

// Diagnostic lines of the capture thread go to standard error, as the helpers' own do.
void diagnostic(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Both capture loops call this before opening anything, because the pacing divides by the rate.
// VideoCapture::start calls it as well, so that a bad rate is reported at once and not from the
// thread.
std::expected<void, VideoError> check_frame_rate(std::uint32_t rate) {
  if (rate == 0 || rate > kMaxFrameRate) {
    return std::unexpected(VideoError::capture_failed(
        fmt::format("frame rate must be between 1 and {} frames per second, not {}", kMaxFrameRate, rate)));
  }
  return {};
}

// A monotonic clock: changes to the system's time of day neither stretch the video nor make it
// skip.
class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(TimePoint t) override { std::this_thread::sleep_until(t); }
};

// Rounds down to an even number, 1367 to 1366, because yuv420p halves the colour planes in both
// directions.
std::uint32_t even(std::uint32_t v) { return v & ~1U; }

std::uint32_t cut_to_u32(double v) {
  // Written as a negated comparison so that NaN also ends here. Converting a NaN or an
  // out-of-range double to an integer is undefined, hence the two guards before the cast.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Feeds ffmpeg, which writes the work file as fragments; once it has ended, the frames it wrote
// are copied into the finished video (also when ffmpeg failed part-way: what it encoded stays).
class FfmpegEncoder final : public FrameEncoder {
 public:
  // Takes over a running child whose stdin and stderr are pipes. The reader thread started here
  // holds the stderr pipe and a share of the tail, not a pointer to this object.
  FfmpegEncoder(platform::ChildProcess child, fs::path output, audio::FfmpegEnv ffmpeg)
      : child_(std::move(child)),
        output_(std::move(output)),
        ffmpeg_(std::move(ffmpeg)),
        tail_(std::make_shared<Tail>()) {
    // ffmpeg reports progress all the time; an unread pipe would stall it, then our writes.
    drain_ = std::thread([pipe = std::move(child_.stderr_pipe()), tail = tail_]() mutable {
      std::array<std::uint8_t, 4096> buf{};
      for (;;) {
        auto n = pipe.read_some(buf);
        if (!n || *n == 0) break;
        std::lock_guard g(tail->mutex);
        tail->text.append(reinterpret_cast<const char*>(buf.data()), *n);
        // Only the end of the output matters for an error message. Trimming to 4096 bytes once
        // 8192 are passed keeps memory bounded without moving the text at every read.
        if (tail->text.size() > 8192) tail->text.erase(0, tail->text.size() - 4096);
      }
    });
  }

  // Ends the child and joins the reader even when the owner left early; destroying a thread that
  // is still joinable would terminate the program.
  ~FfmpegEncoder() override { (void)finish(); }

  std::expected<void, std::string> write(std::span<const std::uint8_t> frame) override {
    // Raw video has no frame marks, so ffmpeg splits the stream by size alone. Each call must pass
    // exactly one picture of the capture size, or all later ones are shifted.
    auto r = child_.stdin_pipe().write_all(frame);
    if (!r) return std::unexpected(r.error().to_string());
    ++frames_;
    return {};
  }

  std::expected<void, std::string> finish() override {
    // The result is kept, so the destructor's call after an explicit finish neither waits nor
    // restores the video a second time.
    if (result_) return *result_;
    // End of input is what tells ffmpeg to complete the file, so the pipe must be closed before
    // the wait.
    child_.stdin_pipe().close();
    auto status = child_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kFinishLimit));
    if (!status) {
      child_.kill();
      child_.wait();
    }
    // Joined once the child is gone, when the reader meets the end of the pipe. Only after this is
    // the tail complete and the last message certain to be in it.
    if (drain_.joinable()) drain_.join();
    if (!status) {
      result_ = std::unexpected(fmt::format("ffmpeg did not finish within {} s", kFinishLimit.count()));
    } else if (!status->success()) {
      // A killed ffmpeg left no message of its own.
      std::string line;
      if (status->code) {
        std::lock_guard g(tail_->mutex);
        line = ffmpeg_last_message(tail_->text);
      }
      result_ = std::unexpected("ffmpeg ended with " + status->to_string() + (line.empty() ? "" : ": " + line));
    } else {
      result_ = std::expected<void, std::string>{};
    }
    const fs::path work = video_work_path(output_);
    std::error_code ec;
    if (frames_ == 0) {
      fs::remove(work, ec);  // it holds no frame of ours
    } else if (auto restored = restore_video(work, output_, ffmpeg_); !restored && *result_) {
      // An earlier ffmpeg error is kept, since it is the cause; a failure to restore is reported
      // only when ffmpeg itself ended well.
      result_ = std::unexpected("the video could not be made playable: " + restored.error());
    }
    return *result_;
  }

 private:
  struct Tail {
    std::mutex mutex;
    std::string text;
  };
  platform::ChildProcess child_;
  fs::path output_;
  audio::FfmpegEnv ffmpeg_;
  std::shared_ptr<Tail> tail_;
  std::thread drain_;
  std::uint64_t frames_ = 0;
  // Empty until finish has run.
  std::optional<std::expected<void, std::string>> result_;
};

std::string size_text(FrameSize s) { return fmt::format("{}x{}", s.width, s.height); }

// Writes a frame at every interval from the first pass on: the black frame while paused or
// muted, else the source's picture (the last one again when nothing changed). A pass that comes
// late writes its picture once for every interval it missed, so the video lasts as long as the
// capture ran. Ends when running is cleared, a write fails or the source fails.
struct PaceEnd {
  // Frames that the encoder accepted. If neither error below is set, the loop ended because
  // running was cleared; at most one of them is ever set.
  std::uint64_t frames = 0;
  std::optional<std::string> write_error;
  std::optional<VideoError> source_error;
};

PaceEnd run_paced(const LoopContext& ctx, FrameEncoder& encoder, std::span<const std::uint8_t> black,
                  platform::FrameSource& source) {
  Clock& clock = *ctx.deps.clock;
  const std::uint64_t rate = ctx.frame_rate;
  // The start moment set by VideoCapture::start counts, so the time spent opening the source and
  // ffmpeg is made up for with extra copies of the first picture.
  const auto start = ctx.started.value_or(clock.now());
  // Computed from the frame number each time, not by adding an interval, so rounding does not pile
  // up: at 30 fps frame 1 is due at 33'333'333 ns and frame 30 at exactly one second.
  auto frame_time = [&](std::uint64_t n) { return start + std::chrono::nanoseconds(n * 1'000'000'000ULL / rate); };
  PaceEnd end;
  while (ctx.flags->running) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now() - start).count();
    // How many frames should exist by now. The 1 added is for frame 0, due at the start itself: at
    // 30 fps, 100 ms gives 3 + 1 = 4. A negative elapsed time is raised to 0, as the unsigned cast
    // would make it huge.
    std::uint64_t due = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) * rate / 1'000'000'000ULL + 1;
    if (end.frames < due) {
      std::span<const std::uint8_t> frame = black;
      if (!ctx.flags->paused && !ctx.flags->muted) {
        // One picture is taken per pass, however many intervals are due. While paused or muted the
        // source is not asked at all, but frames still fall due, so that time stays in the video
        // as black.
        auto picture = source.grab();
        if (!picture) {
          end.source_error = VideoError::capture_failed(picture.error());
          return end;
        }
        frame = *picture;
      }
      while (end.frames < due) {
        if (auto w = encoder.write(frame); !w) {
          end.write_error = w.error();
          return end;
        }
        ctx.flags->frames = ++end.frames;
      }
    }
    // frames is also the number of the next frame, as numbering starts at 0. When that moment has
    // passed already, the loop goes on without a pause.
    clock.sleep_until(frame_time(end.frames));
  }
  return end;
}

// Runs the paced loop into a fresh encoder and turns its end into the capture's outcome.
std::expected<FrameSize, VideoError> encode_from(const LoopContext& ctx, platform::FrameSource& source,
                                                 FrameSize capture, FrameSize output,
                                                 const std::string& captured_line_suffix) {
  auto encoder = ctx.deps.encoder(EncoderSettings{ctx.output, capture, output, ctx.frame_rate, ctx.lead_in});
  if (!encoder) return std::unexpected(encoder.error());
  // Four bytes per pixel as in bgra, at the capture size, because ffmpeg does the scaling;
  // 1920x1080 takes 8'294'400 bytes. The cast comes first so the product is not formed in 32 bits.
  std::vector<std::uint8_t> black(static_cast<std::size_t>(capture.width) * capture.height * 4, 0);
  PaceEnd end = run_paced(ctx, **encoder, black, source);
  if (end.write_error) diagnostic(fmt::format("[video] ffmpeg pipe broken after {} frames, stopping", end.frames));
  // Called before any error is looked at, so the frames already encoded become a playable file
  // even when the source or the pipe failed.
  auto finished = (*encoder)->finish();
  diagnostic(fmt::format("[video] Captured {} frames{}", end.frames, captured_line_suffix));
  // The errors are ranked: a failed source comes first, then a broken pipe with ffmpeg's own
  // reason added, then a failure to finish.
  if (end.source_error) return std::unexpected(*end.source_error);
  if (end.write_error) {
    return std::unexpected(
        VideoError::encoding_failed(fmt::format("ffmpeg stopped taking frames after {} frames ({}){}", end.frames,
                                                *end.write_error, finished ? "" : ": " + finished.error())));
  }
  if (!finished) return std::unexpected(VideoError::encoding_failed(finished.error()));
  // A stop before the first pass leaves nothing that plays; there is no video to tell of.
  if (end.frames == 0) return std::unexpected(VideoError::capture_failed("stopped before the first frame"));
  return output;
}

// Works on its own copy, so the caller's context stays as it was. The screen has no default;
// video_capture_thread checks for it.
LoopContext with_defaults(LoopContext ctx) {
  if (!ctx.deps.clock) ctx.deps.clock = steady_clock();
  if (!ctx.deps.encoder) ctx.deps.encoder = ffmpeg_encoder();
  if (!ctx.flags) ctx.flags = std::make_shared<CaptureFlags>();
  return ctx;
}

}  // namespace

std::string VideoError::to_string() const {
  switch (kind) {
    case Kind::CaptureFailed:
      return "Capture failed: " + detail;
    case Kind::EncodingFailed:
      return "Encoding failed: " + detail;
    case Kind::WindowNotFound:
      return "Window not found: " + detail;
  }
  return detail;
}

std::shared_ptr<Clock> steady_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

FrameSize scaled_output_size(std::uint32_t width, std::uint32_t height) {
  // Small pictures are never enlarged, only made even: 1367x769 becomes 1366x768.
  if (width <= 1920 && height <= 1080) return {even(width), even(height)};
  // The smaller ratio makes both sides fit and keeps the proportions: 1080x2160 gives min(1.78,
  // 0.5) = 0.5 and so 540x1080.
  double f = std::min(1920.0 / width, 1080.0 / height);
  return {even(cut_to_u32(width * f)), even(cut_to_u32(height * f))};
}

std::vector<std::string> ffmpeg_video_args(const EncoderSettings& s) {
  // Raw video has no header, so layout, size and rate must be stated. They stand before "-i"
  // because ffmpeg applies options to the input that follows them.
  std::vector<std::string> args = {"-f",
                                   "rawvideo",
                                   "-pixel_format",
                                   "bgra",
                                   "-video_size",
                                   size_text(s.capture),
                                   "-framerate",
                                   std::to_string(s.frame_rate),
                                   "-i",
                                   "pipe:0"};
  const std::string scale = s.output_size != s.capture
                                ? fmt::format("scale={}:{}", s.output_size.width, s.output_size.height)
                                : std::string();
  if (s.lead_in.count() > 0) {
    // Two frames, at 0 and half-way: the join takes a segment to last its frames' mean spacing
    // times their count, so the captured frames begin at the lead-in's end. The output rate
    // gives every frame its length (the last one would otherwise have none and be cut off);
    // frames are neither repeated nor dropped to keep it.
    const auto ms = s.lead_in.count();
    // For 2500 ms this asks for 2000/2500 = 0.8 frames per second over 2.500 s, which puts the
    // frames at 0 and 1.25 s. The size is that of the capture because concat joins only pictures
    // of equal size; scaling follows the join.
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             fmt::format("color=c=black:s={}:r={}/{}:d={}.{:03}", size_text(s.capture), 2000, ms,
                                         ms / 1000, ms % 1000)});
    // The pipe is input 0 and the black colour input 1, so the filter names them in reverse to put
    // the black first.
    args.insert(args.end(),
                {"-filter_complex",
                 "[1:v]format=bgra[lead];[lead][0:v]concat=n=2:v=1:a=0" + (scale.empty() ? "" : "," + scale) + "[v]",
                 "-map", "[v]", "-fps_mode", "vfr", "-r", std::to_string(s.frame_rate)});
  } else if (!scale.empty()) {
    args.push_back("-vf");
    args.push_back(scale);
  }
  // Fragments of a second, each flushed as it is made, so a crash costs about a second of video;
  // no frame waits in the encoder for frames after it.
  for (const char* a :
       {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "28", "-pix_fmt", "yuv420p",
        "-movflags", "+empty_moov+default_base_moof", "-frag_duration", "1000000", "-flush_packets", "1", "-y"}) {
    args.emplace_back(a);
  }
  // The output name comes last, after the options that apply to it. It is the work file, not the
  // final video, which FfmpegEncoder::finish makes from it.
  args.push_back(video_work_path(s.output).string());
  return args;
}

std::expected<platform::ChildProcess, VideoError> spawn_ffmpeg_video(const EncoderSettings& s, const fs::path& ffmpeg) {
  // Both pipes are needed by FfmpegEncoder: stdin takes the frames, stderr carries the messages.
  platform::SpawnOptions opts;
  opts.pipe_stdin = true;
  opts.pipe_stderr = true;
  opts.tie_to_helper_job = true;
  // ffmpeg opens the output by name: it is made ours first, so a link put there is not written through.
  const fs::path work = video_work_path(s.output);
  if (auto claimed = platform::claim_output_file(work); !claimed)
    return std::unexpected(
        VideoError::encoding_failed("Failed to create " + work.string() + ": " + claimed.error().to_string()));
  auto child = platform::spawn(platform::Command{ffmpeg, ffmpeg_video_args(s), std::nullopt}, opts);
  if (!child)
    return std::unexpected(VideoError::encoding_failed("Failed to start ffmpeg: " + child.error().to_string()));
  return std::move(*child);
}

EncoderFactory ffmpeg_encoder(std::function<fs::path()> program) {
  // The program is asked for each time an encoder is made, not when the factory is built. The
  // encoder gets the same function for restoring the video at the end.
  return [program = std::move(program)](
             const EncoderSettings& s) -> std::expected<std::unique_ptr<FrameEncoder>, VideoError> {
    auto child = spawn_ffmpeg_video(s, program());
    if (!child) return std::unexpected(child.error());
    if (!child->stdin_pipe().is_open()) return std::unexpected(VideoError::encoding_failed("No ffmpeg stdin"));
    audio::FfmpegEnv env;
    env.program = program;
    return std::make_unique<FfmpegEncoder>(std::move(*child), s.output, std::move(env));
  };
}

// Needs the screen, clock and encoder of the context to be set; video_capture_thread sees to that.
std::expected<FrameSize, VideoError> desktop_capture_loop(const LoopContext& ctx) {
  if (auto ok = check_frame_rate(ctx.frame_rate); !ok) return std::unexpected(ok.error());
  auto source = ctx.deps.screen->open_desktop();
  if (!source) return std::unexpected(VideoError::capture_failed(source.error()));
  FrameSize capture = (*source)->size();
  FrameSize output = scaled_output_size(capture.width, capture.height);
  log::get(kLogTarget)
      ->info("[video] Desktop capture: {} \u2192 {} @ {}fps", size_text(capture), size_text(output), ctx.frame_rate);
  if (capture.width == 0 || capture.height == 0) {
    return std::unexpected(
        VideoError::capture_failed("X server returned 0x0 desktop \u2014 display may be locked or inaccessible"));
  }
  return encode_from(ctx, **source, capture, output, "");
}

std::expected<FrameSize, VideoError> window_capture_loop(const LoopContext& ctx, const std::string& search) {
  if (auto ok = check_frame_rate(ctx.frame_rate); !ok) return std::unexpected(ok.error());
  auto found = find_window(*ctx.deps.screen, search);
  // Three cases are kept apart: the list could not be read, it holds no such window, or a window
  // was found.
  if (!found) return std::unexpected(VideoError::capture_failed(found.error()));
  if (!*found) return std::unexpected(VideoError::window_not_found(search));
  // The window found now is captured for the whole run, at the size it has now.
  auto source = ctx.deps.screen->open_window((*found)->id);
  if (!source) return std::unexpected(VideoError::capture_failed(source.error()));
  FrameSize capture = (*source)->size();
  if (capture.width == 0 || capture.height == 0) {
    return std::unexpected(VideoError::capture_failed("Window has zero dimensions"));
  }
  FrameSize output = scaled_output_size(capture.width, capture.height);
  diagnostic(fmt::format("[video] Window capture '{}': {} \u2192 {} @ {}fps", search, size_text(capture),
                         size_text(output), ctx.frame_rate));
  return encode_from(ctx, **source, capture, output, " from '" + search + "'");
}

std::expected<FrameSize, VideoError> video_capture_thread(const LoopContext& ctx, const VideoSource& source) {
  LoopContext full = with_defaults(ctx);
  if (!full.deps.screen) return std::unexpected(VideoError::capture_failed("no screen to capture"));
  if (source.kind == VideoSource::Kind::Window) return window_capture_loop(full, source.title);
  return desktop_capture_loop(full);
}

// ---- VideoCapture ----

struct VideoCapture::Outcome {
  // The thread writes and stop reads under this lock. The capture and the thread each hold a
  // share, so the thread can still store its result after the capture is gone.
  std::mutex mutex;
  std::optional<std::expected<FrameSize, VideoError>> result;
};

VideoCapture::VideoCapture(fs::path output, VideoSource source, std::uint32_t frame_rate, VideoCaptureDeps deps)
    : output_(std::move(output)),
      source_(std::move(source)),
      flags_(std::make_shared<CaptureFlags>()),
      deps_(std::move(deps)),
      frame_rate_(frame_rate) {}

// Leaves the source object without flags, which is why the destructor, the assignment and stop
// test flags_ before using it.
VideoCapture::VideoCapture(VideoCapture&&) noexcept = default;

VideoCapture& VideoCapture::operator=(VideoCapture&& o) noexcept {
  if (this != &o) {
    // The recording this object held is told to stop and left to end by itself; its outcome is
    // lost. The thread must be detached first, since assigning to a joinable std::thread
    // terminates the program.
    if (flags_) flags_->running = false;
    if (thread_.joinable()) thread_.detach();
    output_ = std::move(o.output_);
    source_ = std::move(o.source_);
    flags_ = std::move(o.flags_);
    deps_ = std::move(o.deps_);
    thread_ = std::move(o.thread_);
    outcome_ = std::move(o.outcome_);
    output_size_ = o.output_size_;
    frame_rate_ = o.frame_rate_;
    lead_in_ = o.lead_in_;
  }
  return *this;
}

VideoCapture::~VideoCapture() {
  // Does not wait, so the video may be completed after the object is gone. Call stop first to wait
  // for the file and learn how it went.
  if (flags_) flags_->running = false;
  // The thread owns shares of everything it touches and ends by itself.
  if (thread_.joinable()) thread_.detach();
}

std::expected<void, VideoError> VideoCapture::start() {
  if (auto ok = check_frame_rate(frame_rate_); !ok) return ok;
  // Set before the thread exists, because run_paced ends at once when it finds running false.
  flags_->running = true;
  LoopContext ctx = with_defaults({output_, frame_rate_, flags_, deps_, std::nullopt, lead_in_});
  ctx.started = ctx.deps.clock->now();
  auto outcome = std::make_shared<Outcome>();
  try {
    // The thread gets its own context and source and a share of the outcome, never this object, so
    // the capture may be moved or destroyed while it runs.
    std::thread t([ctx = std::move(ctx), source = source_, outcome] {
      std::expected<FrameSize, VideoError> result = std::unexpected(VideoError{});
      // An exception leaving a thread's function would terminate the program, so each is turned
      // into a failed result.
      try {
        result = video_capture_thread(ctx, source);
      } catch (const std::exception& e) {
        log::get(kLogTarget)->error("Video capture thread failed: {}", e.what());
        result = std::unexpected(VideoError::capture_failed("Capture thread panicked"));
      } catch (...) {
        log::get(kLogTarget)->error("Video capture thread failed");
        result = std::unexpected(VideoError::capture_failed("Capture thread panicked"));
      }
      std::lock_guard g(outcome->mutex);
      outcome->result = std::move(result);
    });
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(t);
    outcome_ = std::move(outcome);
  } catch (const std::system_error& e) {
    // No thread was created, so the flag must not go on claiming a recording.
    flags_->running = false;
    return std::unexpected(VideoError::capture_failed(std::string("cannot start the capture thread: ") + e.what()));
  }
  return {};
}

std::expected<void, VideoError> VideoCapture::stop() {
  // Without a thread to join, stop succeeds; a second call therefore reports nothing of the first
  // one's error.
  if (!thread_.joinable()) {
    if (flags_) flags_->running = false;
    return {};
  }
  // Must come before the join, which would otherwise wait on a loop that has no reason to end.
  flags_->running = false;
  thread_.join();
  std::optional<std::expected<FrameSize, VideoError>> result;
  {
    std::lock_guard g(outcome_->mutex);
    result = std::move(outcome_->result);
  }
  outcome_.reset();
  if (!result) return std::unexpected(VideoError::capture_failed("Capture thread panicked"));
  if (!*result) return std::unexpected(result->error());
  // Set only after a successful recording; a failed one leaves the former size.
  output_size_ = **result;
  return {};
}

// ---- windows ----

std::expected<std::optional<platform::WindowInfo>, std::string> find_window(platform::Screen& screen,
                                                                            const std::string& search) {
  // Returns the first window, in the screen's order, whose title contains the search text in any
  // case. An empty search matches the first window that has a title.
  auto windows = screen.list_windows();
  if (!windows) return std::unexpected(windows.error());
  std::string needle = text::to_lower(search);
  for (auto& w : *windows) {
    if (w.title.empty()) continue;
    if (text::to_lower(w.title).find(needle) != std::string::npos) return std::optional(std::move(w));
  }
  return std::optional<platform::WindowInfo>{};
}

std::vector<CapturableWindow> capturable_windows(const std::vector<platform::WindowInfo>& windows,
                                                 platform::ProcessTable& processes) {
  static constexpr std::array<std::string_view, 8> kShellTitles = {
      "Start",          "Search",          "Settings",         "Task View",
      "Task Switching", "Program Manager", "New Notification", "Windows Input Experience"};
  // Shell helpers, and this application itself.
  static constexpr std::array<std::string_view, 6> kHiddenOwners = {
      "searchhost", "shellexperiencehost", "startmenuexperiencehost", "textinputhost", "kivo", "kivo v2"};
  std::vector<CapturableWindow> out;
  for (const auto& w : windows) {
    if (!w.viewable || w.minimised) continue;
    if (w.title.empty() || std::ranges::find(kShellTitles, w.title) != kShellTitles.end()) continue;
    // A window of unknown size is kept; only one known to be under 100 in either direction is
    // dropped.
    if (w.size && (w.size->width < 100 || w.size->height < 100)) continue;
    std::string owner;
    // Looked up after the cheaper tests, for the windows still left. An owner that cannot be found
    // is the empty string, which matches no hidden name, so the window is listed without an owner.
    if (w.pid) owner = processes.process_image_name(*w.pid).value_or("");
    if (std::ranges::any_of(kHiddenOwners, [&](std::string_view n) { return equals_ascii_nocase(owner, n); })) {
      continue;
    }
    out.push_back({w.title, std::move(owner)});
  }
  return out;
}

std::vector<CapturableWindow> enumerate_capturable_windows(platform::Screen& screen,
                                                           platform::ProcessTable& processes) {
  auto windows = screen.list_windows();
  if (!windows) {
    // The caller gets an empty list, the same as when there are no windows; only the log tells the
    // two apart.
    log::get(kLogTarget)->warn("Window list unavailable: {}", windows.error());
    return {};
  }
  return capturable_windows(*windows, processes);
}

}  // namespace kivo::video
