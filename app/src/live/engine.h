#pragma once
// The live engine as a child process: its input takes both tracks' 16 kHz audio as frames, its
// output lines come back as phrases on the recording's time line, and at stop it is given its
// end of input and, when it does not finish in time, ended.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "live/feeder.h"
#include "live/session.h"
#include "live/session_handle.h"
#include "live/setup.h"
#include "live/shared.h"
#include "platform/process.h"

namespace kivo::live {

// How long the engine is waited for at the end of a call; tests shorten it.
struct LiveEngineTiming {
  // From the end of its input to the engine's exit, after which it is killed. Also how long
  // after the end of the capture a feeder still waits for room in the engine's input.
  std::chrono::milliseconds finish_limit{20000};
};

// Engine seconds → recording seconds of one stream, from the moment a chunk's start did not
// follow on from the audio already sent.
struct TimeAnchor {
  double engine = 0.0;
  double recording = 0.0;
};

struct TimeMap {
  std::mutex mutex;
  std::vector<TimeAnchor> anchors;  // engine seconds ascending
};

// t moved by the last anchor at or before it; unchanged before the first (and when NaN).
double map_engine_time(std::span<const TimeAnchor> anchors, double t);

// One per engine process: shared by the two feeders, the output reader and the finish step.
// No two of its locks are ever held at once.
struct LiveEngineShared {
  std::array<TimeMap, 2> time_maps;  // index = stream
  std::mutex input_mutex;
  platform::Pipe input;              // closed once the engine's input has ended
  std::atomic<bool> closing{false};  // the input is about to close: a frame waiting for room gives up
  std::atomic<unsigned> open_feeders{2};
  std::atomic<bool> stopped{false};  // audio is dropped from then on
  // When the capture of both streams ended, and how long a frame may wait after it.
  std::shared_ptr<CaptureEnd> capture_end = std::make_shared<CaptureEnd>();
  std::chrono::milliseconds finish_limit{20000};
};

// Ends the engine's input; nothing when it has ended already. A frame waiting for room is given
// up (the engine discards a frame cut short at the end of its input), so this never waits for
// the engine.
void close_engine_stdin(LiveEngineShared& shared);

// One stream's feeder: keeps its time map and frames each chunk onto the engine's input. A frame
// is written whole and waits, on the worker's thread, for as long as the engine takes to make
// room: an engine still loading its models or busy for a while loses nothing, and the track's
// live ring takes up the wait. Only an engine that is gone, the end of its input, or the finish
// limit passing after the capture ended stops the feed. Its finish ends the engine's input once
// both streams are finished.
class EngineFeeder final : public LiveFeeder {
 public:
  EngineFeeder(std::shared_ptr<LiveEngineShared> shared, std::uint8_t stream)
      : LiveFeeder(shared->capture_end), shared_(std::move(shared)), stream_(stream) {}
  std::uint64_t samples_sent() const { return samples_sent_; }
  // Whether audio is being dropped because the engine stopped taking it.
  bool stopped() const { return shared_->stopped.load(std::memory_order_acquire); }

 protected:
  void on_push(LiveChunk chunk) override { feed_live_helper(chunk); }
  void on_finish() override { finish_live_feeder(); }

 private:
  void feed_live_helper(const LiveChunk& chunk);
  // Under the input lock: the whole frame, or false when it was given up or failed.
  bool write_frame();
  void finish_live_feeder();

  std::vector<std::uint8_t> frame_;
  std::shared_ptr<LiveEngineShared> shared_;
  std::uint64_t samples_sent_ = 0;
  std::uint8_t stream_ = 0;
};

// One line of the engine's output.
struct Line {
  std::string kind;
  std::optional<std::uint8_t> stream;
  std::optional<std::uint64_t> seg;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> message;
};

// An object with these keys in any order (others ignored, none twice), or an array of all eight
// in this order. An embedding holding null (a value that was not finite) is dropped; the line
// keeps its phrase.
json::Decoded<Line> read_engine_line(std::string_view text);

struct LineError {
  std::string text;
  bool operator==(const LineError&) const = default;
};
using ParsedLine = std::variant<std::monostate, LineError, EngineSegment>;

ParsedLine parse_engine_line(std::string_view line, std::array<TimeMap, 2>& time_maps);

// Body of "live-helper-out": every line to the session's sinks until the output ends, then the
// engine's input is ended too and the session released.
void live_helper_stdout_loop(platform::Pipe output, std::shared_ptr<LiveEngineShared> shared, LiveSession session);
// Copies the engine's diagnostics into the log until the pipe ends.
void live_helper_stderr_loop(platform::Pipe errors);

// Starts the engine for a recording folder and wires its output to live.jsonl and the given
// sinks (in order). Errors: "start {program}: {error}", "helper has no stdout",
// "spawn helper reader: {error}".
std::expected<std::unique_ptr<LiveSessionHandle>, std::string> start_live_session(
    const std::filesystem::path& folder, const LiveEngineCommand& command, bool label_speakers,
    std::vector<LiveSink> sinks, std::shared_ptr<LiveSessionShared> feed, LiveEngineTiming timing = {});

// Ends the engine's input, waits for its exit (killing it after the finish limit) and for its
// output to be read whole.
void finish_live_helper(platform::ChildProcess& process, std::shared_ptr<LiveEngineShared>& shared, std::thread& reader,
                        const LiveEngineTiming& timing);

}  // namespace kivo::live
