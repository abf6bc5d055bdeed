#pragma once
// The phrases of a live call: the record every sink receives, the sinks that keep finals in
// live.jsonl and show every phrase to the pages, and the step that makes live.jsonl the
// recording's transcript after the call.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "live/speakers.h"
#include "util/json.h"

namespace kivo::live {

inline constexpr const char* kLiveJsonlFile = "live.jsonl";
inline constexpr const char* kLiveTranscriptEvent = "live-transcript";

// One partial or final as the engine reported it, its times already on the recording's line.
struct EngineSegment {
  std::uint8_t stream = 0;  // 0 microphone, 1 system
  bool is_final = false;
  std::uint64_t seg = 0;
  double start = 0.0;
  std::optional<double> end;
  std::string text;
  std::optional<std::vector<float>> embedding;
};

struct LiveSegment {
  std::string dir_name;
  std::string stream;  // "you" or "remote"
  std::string kind;    // "partial" or "final"
  std::uint64_t seg = 0;
  double start = 0.0;
  std::optional<double> end;
  std::string text;
  std::optional<std::string> speaker;
  bool question = false;

  bool operator==(const LiveSegment&) const = default;
};

// The JSON form, keys in declared order; "end" and "speaker" only when present, "question" only
// when true. A time that is no finite number is written as 0.0, so the line stays readable.
json::Ordered live_segment_json(const LiveSegment& segment);
// The same as one compact line of text appended to `out` (no line feed).
void write_live_segment_json(const LiveSegment& segment, std::string& out);
// The same keys as a plain JSON value, which keeps them ordered by name.
nlohmann::json live_segment_to_value(const LiveSegment& segment);

using LiveSink = std::function<void(const LiveSegment&)>;

struct LiveSession {
  std::string dir_name;
  std::optional<SpeakerTracker> speakers;  // only when remote speakers are labelled
  std::vector<LiveSink> sinks;             // live.jsonl first, then the caller's in their order
};

// Builds the phrase (speaker, question) and hands it to every sink in order.
void handle_engine_segment(LiveSession& session, EngineSegment segment);

// The live.jsonl sink: appends every final as one line and flushes it. After the first failure
// it warns once and appends nothing more this call.
class LiveJsonlAppender {
 public:
  // Opens (creating) live.jsonl in the folder for appending; without it the sink writes nothing
  // ("Could not create live.jsonl: {error}" is logged).
  static std::shared_ptr<LiveJsonlAppender> open(const std::filesystem::path& folder);
  explicit LiveJsonlAppender(std::FILE* file);
  ~LiveJsonlAppender();
  LiveJsonlAppender(const LiveJsonlAppender&) = delete;
  LiveJsonlAppender& operator=(const LiveJsonlAppender&) = delete;

  void append(const LiveSegment& segment);
  bool writing() const { return file_ != nullptr; }

 private:
  void close();
  std::FILE* file_ = nullptr;
  std::string line_;
};

LiveSink append_live_line(std::shared_ptr<LiveJsonlAppender> appender);
// Every phrase, partial or final, to the pages as "live-transcript"; a failed emission is ignored.
LiveSink emit_live_transcript(std::shared_ptr<EventSink> events);

// One live.jsonl line read back.
struct Saved {
  std::string stream;
  double start = 0.0;
  std::optional<double> end;
  std::string text;
  std::optional<std::string> speaker;
};

json::Decoded<Saved> deserialize_saved_line(std::string_view line);

// Turns the folder's live.jsonl into transcript.json and transcript.txt (model "live") and marks
// the transcription complete in metadata.json. Returns how many phrases were written; 0 writes
// nothing. The error is the reason as text.
std::expected<std::uint64_t, std::string> save_live_transcript(const std::filesystem::path& folder);

// Splits at line feeds, dropping a carriage return before each; text after the last line feed
// is a line of its own when it is not empty.
std::vector<std::string_view> split_jsonl_lines(std::string_view text);

// The lines of `split_jsonl_lines` that are UTF-8: a bad byte costs its own line only, so the
// rest of a file that a kill, a full disk or a writer caught mid-character left behind is read.
std::vector<std::string_view> utf8_jsonl_lines(std::string_view text);

}  // namespace kivo::live
