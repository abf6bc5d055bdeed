/*
 * Runs the live engine as a child process and carries data both ways. Two feeders, one per stream,
 * note in a time map where their audio lies in the recording and write it as frames to one shared
 * pipe; the reader thread parses the output lines, maps their times back and passes phrases to the
 * session. LiveEngineShared joins these threads: closing makes a waiting write give up, stopped
 * makes feeders drop audio. Shutdown has a fixed order: end the input, wait for or kill the
 * process, join the reader.
 */
#include "live/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/threads.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::live {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::live::engine"); }

// In seconds: 1 ms is 16 samples at 16 kHz.
constexpr double kAnchorTolerance = 0.001;
// How often a frame waiting for room in the engine's input looks whether it is still wanted.
constexpr std::chrono::milliseconds kWriteSlice{100};

// Low byte first whatever the host's byte order: 960 becomes C0 03 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// With anchors {0, 5} and {10, 20}, engine second 3 becomes 8 and 12 becomes 22. The search relies
// on ascending engine times.
double map_engine_time(std::span<const TimeAnchor> anchors, double t) {
  if (std::isnan(t)) return t;
  auto after =
      std::upper_bound(anchors.begin(), anchors.end(), t, [](double v, const TimeAnchor& a) { return v < a.engine; });
  if (after == anchors.begin()) return t;
  const TimeAnchor& a = *std::prev(after);
  return t - a.engine + a.recording;
}

void close_engine_stdin(LiveEngineShared& shared) {
  // Set before the lock is asked for: a feeder may hold the lock while waiting for room, and it
  // looks at this flag between write slices. The other order could wait as long as the engine
  // stays busy.
  shared.closing.store(true, std::memory_order_release);
  std::lock_guard g(shared.input_mutex);
  shared.input.close();
}

bool EngineFeeder::write_frame() {
  const std::span<const std::uint8_t> frame(frame_);
  std::size_t done = 0;
  while (done < frame.size()) {
    if (shared_->closing.load(std::memory_order_acquire)) break;
    // While at() gives nothing, the capture is running and the wait has no deadline.
    if (auto end = shared_->capture_end->at(); end && CaptureEnd::Clock::now() >= *end + shared_->finish_limit) break;
    auto n = shared_->input.write_within(frame.subspan(done), kWriteSlice);
    // A failed write leaves the pipe open here; the caller then sets stopped, so no further frame
    // follows.
    if (!n) return false;
    done += *n;
  }
  if (done == frame.size()) return true;
  // Part of the frame may be in the pipe, and nothing may follow it: the input ends here.
  shared_->input.close();
  return false;
}

void EngineFeeder::feed_live_helper(const LiveChunk& chunk) {
  if (shared_->stopped.load(std::memory_order_acquire) || chunk.samples.empty()) return;

  {
    auto& map = shared_->time_maps[stream_];
    std::lock_guard g(map.mutex);
    // Engine time is counted in samples sent, so gaps in the recording do not show in it. With
    // 32000 samples sent, e is 2.0; if the last anchor predicts recording second 2.0 but the chunk
    // starts at 5.0, {2.0, 5.0} is added. Comparing with the prediction, not with the previous
    // chunk, lets small drifts add up until they count. This comes before the write because the
    // reader may need the anchor as soon as the engine has the audio.
    const double e = static_cast<double>(samples_sent_) / kLiveRate;
    bool anchor = map.anchors.empty();
    if (!anchor) {
      const TimeAnchor& last = map.anchors.back();
      anchor = std::abs(last.recording + (e - last.engine) - chunk.start) >= kAnchorTolerance;
    }
    if (anchor) map.anchors.push_back({e, chunk.start});
  }

  // A frame is the stream byte, the sample count and the raw float bits: 960 samples make 5 + 3840
  // = 3845 bytes.
  const auto count = static_cast<std::uint32_t>(chunk.samples.size());
  frame_.clear();
  frame_.reserve(5 + 4 * chunk.samples.size());
  frame_.push_back(stream_);
  put_u32(frame_, count);
  for (float s : chunk.samples) put_u32(frame_, std::bit_cast<std::uint32_t>(s));
  samples_sent_ += count;

  bool written = false;
  {
    // Held for the whole frame, or the two streams' bytes would mix in the pipe.
    std::lock_guard g(shared_->input_mutex);
    if (shared_->input.is_open()) written = write_frame();
  }
  // The exchange lets one thread alone log this, and none when the reader has set stopped first.
  if (!written && !shared_->stopped.exchange(true)) {
    logger()->warn("Live helper stopped accepting audio; live text ends here");
  }
}

void EngineFeeder::finish_live_feeder() {
  // fetch_sub returns the count before the subtraction, so the second feeder to finish sees 1 and
  // closes the input.
  if (shared_->open_feeders.fetch_sub(1) == 1) close_engine_stdin(*shared_);
}

// ---- output lines ----

namespace {

json::Decoded<std::optional<std::uint8_t>> read_optional_u8(const json::Node& n) {
  return json::read_nullable<std::uint8_t>(n, &json::read_u8);
}
json::Decoded<std::optional<std::uint64_t>> read_optional_u64(const json::Node& n) {
  return json::read_nullable<std::uint64_t>(n, &json::read_u64);
}

// The engine writes a value that is not finite as null; only the embedding is lost then.
json::Decoded<std::optional<std::vector<float>>> read_embedding(const json::Node& n) {
  if (n.is_null()) return std::optional<std::vector<float>>{};
  if (!n.is_array()) return std::unexpected(json::invalid_type(n, "a sequence"));
  std::vector<float> out;
  out.reserve(n.items.size());
  // Reading goes on after a null so that a wrong item behind it still rejects the line: [0.5,
  // null] gives no embedding, [0.5, null, "x"] an error.
  bool dropped = false;
  for (const auto& item : n.items) {
    if (item.is_null()) {
      dropped = true;
      continue;
    }
    auto v = json::read_f64(item);
    if (!v) return std::unexpected(json::invalid_type(item, "f32"));
    out.push_back(static_cast<float>(*v));
  }
  if (dropped) return std::optional<std::vector<float>>{};
  return std::optional<std::vector<float>>(std::move(out));
}

const std::array<json::Field<Line>, 8>& line_fields() {
  static const std::array<json::Field<Line>, 8> f = {
      json::member("kind", &Line::kind, &json::read_string, true),
      json::field("stream", &Line::stream, &read_optional_u8),
      json::field("seg", &Line::seg, &read_optional_u64),
      json::member("start", &Line::start, &json::read_optional_f64),
      json::member("end", &Line::end, &json::read_optional_f64),
      json::member("text", &Line::text, &json::read_optional_string),
      json::field("embedding", &Line::embedding, &read_embedding),
      json::member("message", &Line::message, &json::read_optional_string),
  };
  return f;
}

}  // namespace

json::Decoded<Line> read_engine_line(std::string_view text) {
  return json::parse_record<Line>(text, "struct Line", line_fields());
}

// Gives monostate when there is nothing to pass on: the ready line and unknown kinds. The kind is
// checked before the stream, so an error line needs no stream to get its message through.
ParsedLine parse_engine_line(std::string_view text, std::array<TimeMap, 2>& time_maps) {
  auto read = read_engine_line(text);
  if (!read) return LineError{"bad line (" + read.error().to_string() + ")"};
  Line& line = *read;
  if (line.kind == "ready") {
    logger()->info("Live helper ready");
    return std::monostate{};
  }
  if (line.kind == "error") return LineError{line.message.value_or("error")};
  if (line.kind != "partial" && line.kind != "final") return std::monostate{};
  if (!line.stream || *line.stream > 1) return LineError{"event without a stream"};

  EngineSegment s;
  s.stream = *line.stream;
  {
    auto& map = time_maps[s.stream];
    std::lock_guard g(map.mutex);
    // A missing start counts as engine second 0, which the first anchor maps to the start of the
    // stream's first chunk.
    s.start = map_engine_time(map.anchors, line.start.value_or(0.0));
    if (line.end) s.end = map_engine_time(map.anchors, *line.end);
  }
  s.is_final = line.kind == "final";
  s.seg = line.seg.value_or(0);
  s.text = std::move(line.text).value_or(std::string());
  s.embedding = std::move(line.embedding);
  return s;
}

// ---- the two readers ----

namespace {

// The next line without its line break; nullopt at the end of the pipe or on a read error.
std::optional<std::string> next_line(platform::Pipe& pipe) {
  auto line = pipe.read_line();
  if (!line || !*line) return std::nullopt;
  std::string text = std::move(**line);
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

}  // namespace

void live_helper_stdout_loop(platform::Pipe output, std::shared_ptr<LiveEngineShared> shared, LiveSession session) {
  // An exception leaving a thread's function would end the whole program. Caught here, it still
  // reaches the steps below that stop the feeders and close the input.
  try {
    while (auto line = next_line(output)) {
      const std::string& text = *line;
      if (!text::is_valid_utf8(text)) {
        logger()->warn("Live helper: bad line (invalid UTF-8)");
        continue;
      }
      auto parsed = parse_engine_line(text, shared->time_maps);
      if (auto* e = std::get_if<LineError>(&parsed)) {
        logger()->warn("Live helper: {}", e->text);
      } else if (auto* s = std::get_if<EngineSegment>(&parsed)) {
        handle_engine_segment(session, std::move(*s));
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Live helper output reader failed: {}", e.what());
  }
  output.close();
  // Stopped before the input closes: a feeder that finds it closed then knows why, and is quiet.
  shared->stopped.store(true, std::memory_order_release);
  close_engine_stdin(*shared);
}

void live_helper_stderr_loop(platform::Pipe errors) {
  try {
    while (auto line = next_line(errors)) logger()->debug("live helper: {}", text::to_valid_utf8(*line));
  } catch (const std::exception& e) {
    logger()->warn("Live helper error reader failed: {}", e.what());
  }
}

// ---- the session ----

namespace {

// A trailing separator leaves the path without a filename, so its parent is used: "rec/call1/"
// gives "call1". A bare root, "." and ".." give an empty name.
std::string folder_name(const fs::path& folder) {
  fs::path p = folder;
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  const fs::path name = p.filename();
  if (name == "." || name == "..") return {};
  return text::to_valid_utf8(name.string());
}

std::string thread_error(const std::system_error& e) { return IoError::from_error_code(e.code()).to_string(); }

class EngineSessionHandle final : public LiveSessionHandle {
 public:
  EngineSessionHandle(platform::ChildProcess process, std::shared_ptr<LiveEngineShared> shared, std::thread reader,
                      std::shared_ptr<LiveSessionShared> feed, LiveEngineTiming timing)
      : process_(std::move(process)),
        shared_(std::move(shared)),
        reader_(std::move(reader)),
        feed_(std::move(feed)),
        timing_(timing),
        watch_(shared_),
        system_(make_live_feeder<EngineFeeder>(shared_, 1)),
        mic_(make_live_feeder<EngineFeeder>(shared_, 0)) {}

  // Without a finish the engine is killed at once, with no time to complete its phrases. The kill
  // comes before the join because the reader runs until the output ends, and a thread still
  // joinable must not be destroyed.
  ~EngineSessionHandle() override {
    // Feeders never taken are finished like dropped ones.
    system_.reset();
    mic_.reset();
    if (!finished_) {
      process_.kill();
      process_.wait();
      if (reader_.joinable()) reader_.join();
    }
  }

  std::pair<LiveFeederPtr, LiveFeederPtr> take_feeders() override { return {std::move(system_), std::move(mic_)}; }
  std::shared_ptr<LiveSessionShared> shared() const override { return feed_; }
  // Also false once a feeder failed to write a frame, even if the process is still alive.
  bool engine_running() const override { return !watch_->stopped.load(std::memory_order_acquire); }

  void finish() override {
    if (finished_) return;
    // Set first, so that a second call does nothing and the destructor does not kill.
    finished_ = true;
    finish_live_helper(process_, shared_, reader_, timing_);
    feed_.reset();
  }

 private:
  platform::ChildProcess process_;
  // Must stay declared before watch_, system_ and mic_, which are initialised from it.
  std::shared_ptr<LiveEngineShared> shared_;
  std::thread reader_;
  std::shared_ptr<LiveSessionShared> feed_;
  LiveEngineTiming timing_;
  // Kept after the finish lets go of `shared_`: whether the engine's output ended.
  std::shared_ptr<const LiveEngineShared> watch_;
  LiveFeederPtr system_;
  LiveFeederPtr mic_;
  bool finished_ = false;
};

}  // namespace

std::expected<std::unique_ptr<LiveSessionHandle>, std::string> start_live_session(
    const fs::path& folder, const LiveEngineCommand& command, bool label_speakers, std::vector<LiveSink> sinks,
    std::shared_ptr<LiveSessionShared> feed, LiveEngineTiming timing) {
  LiveSession session;
  session.dir_name = folder_name(folder);
  // The file's sink goes first, so each phrase is offered to live.jsonl before the caller's sinks.
  session.sinks.push_back(append_live_line(LiveJsonlAppender::open(folder)));
  for (auto& s : sinks) session.sinks.push_back(std::move(s));
  if (label_speakers) session.speakers.emplace();

  platform::SpawnOptions options;
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  options.tie_to_helper_job = true;
  auto child = platform::spawn(platform::Command{command.program, command.args}, options);
  if (!child) return std::unexpected("start " + command.program.string() + ": " + child.error().to_string());
  // From here every way out that does not hand the process on kills and reaps it (its destructor).
  platform::ChildProcess process = std::move(*child);
  if (!process.stdout_pipe().is_open()) return std::unexpected(std::string("helper has no stdout"));

  try {
    // Someone has to read this pipe: once full, it would block the engine on its next message. The
    // thread owns the pipe and nothing else, so it can be detached.
    std::thread(live_helper_stderr_loop, std::move(process.stderr_pipe())).detach();
  } catch (const std::system_error& e) {
    // The diagnostics are only copied into the log; the engine runs without them.
    logger()->warn("Live helper diagnostics not read: {}", thread_error(e));
  }

  auto shared = std::make_shared<LiveEngineShared>();
  // Moved out of the process so that closing shared->input is what gives the engine its end of
  // input.
  shared->input = std::move(process.stdin_pipe());
  shared->finish_limit = timing.finish_limit;

  std::thread reader;
  try {
    // The session moves to this thread, so the sinks run there and not on the caller's. The lambda
    // is mutable because its body moves the captures on.
    reader = std::thread([out = std::move(process.stdout_pipe()), shared, session = std::move(session)]() mutable {
      platform::set_current_thread_name("live-helper-out");
      live_helper_stdout_loop(std::move(out), std::move(shared), std::move(session));
    });
  } catch (const std::system_error& e) {
    return std::unexpected("spawn helper reader: " + thread_error(e));
  }
  return std::make_unique<EngineSessionHandle>(std::move(process), std::move(shared), std::move(reader),
                                               std::move(feed), timing);
}

void finish_live_helper(platform::ChildProcess& process, std::shared_ptr<LiveEngineShared>& shared, std::thread& reader,
                        const LiveEngineTiming& timing) {
  if (shared) close_engine_stdin(*shared);
  // Waited for in short steps, so the post-stop work goes on as soon as the engine is done.
  if (!process.wait_for(timing.finish_limit)) {
    logger()->warn("Live helper did not finish in time; stopping it");
    process.kill();
    process.wait();
  }
  // Joined after the exit, when the pipe's remaining lines can be read to their end. The reader
  // holds its own reference to shared until then.
  if (reader.joinable()) reader.join();
  shared.reset();
}

}  // namespace kivo::live
