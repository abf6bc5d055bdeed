/*
 * Carries phrases from the engine to the sinks, and after the call turns the stored ones into a
 * transcript. handle_engine_segment completes each phrase and passes it to the sinks in turn; the
 * appender sink stores finals one per line, and the event sink sends partials as well.
 * save_live_transcript later reads those lines back, skips the ones it cannot use, sorts the rest
 * by start and writes the transcript files before it updates the metadata.
 */
#include "live/session.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <compare>
#include <utility>

#include "live/question.h"
#include "platform/filesystem.h"
#include "storage/metadata.h"
#include "storage/transcript.h"
#include "util/files.h"
#include "util/io_error.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::live {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::live::session"); }

constexpr std::size_t kAppendBuffer = 8192;

}  // namespace

json::Ordered live_segment_json(const LiveSegment& s) {
  json::Ordered o = json::Ordered::object();
  o["dir_name"] = s.dir_name;
  o["stream"] = s.stream;
  o["kind"] = s.kind;
  o["seg"] = s.seg;
  o["start"] = json::number_value(s.start);
  if (s.end) o["end"] = json::number_value(*s.end);
  o["text"] = s.text;
  if (s.speaker) o["speaker"] = *s.speaker;
  if (s.question) o["question"] = true;
  return o;
}

void write_live_segment_json(const LiveSegment& segment, std::string& out) {
  json::append_compact(out, live_segment_json(segment));
}

nlohmann::json live_segment_to_value(const LiveSegment& segment) { return nlohmann::json(live_segment_json(segment)); }

void handle_engine_segment(LiveSession& session, EngineSegment e) {
  LiveSegment s;
  if (e.stream == 0) {
    s.speaker = "You";
  } else if (e.is_final && session.speakers) {
    s.speaker = assign_speaker(*session.speakers, e.embedding);
  }
  s.dir_name = session.dir_name;
  s.stream = e.stream == 0 ? "you" : "remote";
  s.kind = e.is_final ? "final" : "partial";
  s.seg = e.seg;
  s.start = e.start;
  s.end = e.end;
  s.text = std::move(e.text);
  // Reads s.text because e.text has just been moved from. Partials are never marked, as their
  // wording may still change.
  s.question = e.is_final && is_question(s.text);
  // Sinks run one after another on the calling thread, and an exception from one would keep the
  // phrase from those after it.
  for (auto& sink : session.sinks) sink(s);
}

std::shared_ptr<LiveJsonlAppender> LiveJsonlAppender::open(const fs::path& folder) {
  auto opened = platform::open_for_appending(folder / kLiveJsonlFile);
  std::FILE* f = opened ? *opened : nullptr;
  if (!f) {
    logger()->warn("Could not create live.jsonl: {}", opened.error().to_string());
    return std::make_shared<LiveJsonlAppender>(nullptr);
  }
  return std::make_shared<LiveJsonlAppender>(f);
}

LiveJsonlAppender::LiveJsonlAppender(std::FILE* file) : file_(file) {
  if (file_) std::setvbuf(file_, nullptr, _IOFBF, kAppendBuffer);
  line_.reserve(128);
}

LiveJsonlAppender::~LiveJsonlAppender() { close(); }

void LiveJsonlAppender::close() {
  if (file_) std::fclose(file_);
  // Cleared so that a second close does nothing.
  file_ = nullptr;
}

void LiveJsonlAppender::append(const LiveSegment& segment) {
  if (segment.kind != "final" || !file_) return;
  line_.clear();
  write_live_segment_json(segment, line_);
  line_ += '\n';
  bool ok = std::fwrite(line_.data(), 1, line_.size(), file_) == line_.size();
  // Flushing after each line means that a process killed later loses none of the lines already
  // appended.
  ok = std::fflush(file_) == 0 && ok;
  if (!ok) {
    logger()->warn("Could not append to live.jsonl; live text still shown");
    // What the failed flush still holds must not reach the file at close either.
    std::FILE* f = std::exchange(file_, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::fclose(f);
  }
}

LiveSink append_live_line(std::shared_ptr<LiveJsonlAppender> appender) {
  return [appender = std::move(appender)](const LiveSegment& s) { appender->append(s); };
}

LiveSink emit_live_transcript(std::shared_ptr<EventSink> events) {
  return [events = std::move(events)](const LiveSegment& s) {
    // Caught here so that a failed emission does not break off the sink loop in
    // handle_engine_segment.
    try {
      events->emit(kLiveTranscriptEvent, live_segment_json(s));
    } catch (const std::exception& e) {
      logger()->debug("live-transcript not sent: {}", e.what());
    }
  };
}

namespace {

const std::array<json::Field<Saved>, 5>& saved_fields() {
  static const std::array<json::Field<Saved>, 5> f = {
      json::member("stream", &Saved::stream, &json::read_string, true),
      json::member("start", &Saved::start, &json::read_f64, true),
      json::member("end", &Saved::end, &json::read_optional_f64),
      json::member("text", &Saved::text, &json::read_string, true),
      json::member("speaker", &Saved::speaker, &json::read_optional_string),
  };
  return f;
}

}  // namespace

json::Decoded<Saved> deserialize_saved_line(std::string_view line) {
  return json::parse_record<Saved>(line, "struct Saved", saved_fields());
}

// The returned views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a",
// an empty line and "b"; "a\n" gives just "a".
std::vector<std::string_view> split_jsonl_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return is dropped only before a line feed; an unfinished last line keeps its own.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> utf8_jsonl_lines(std::string_view text) {
  auto lines = split_jsonl_lines(text);
  std::erase_if(lines, [](std::string_view line) { return !text::is_valid_utf8(line); });
  return lines;
}

std::expected<std::uint64_t, std::string> save_live_transcript(const fs::path& folder) {
  auto bytes = platform::read_regular_file(folder / kLiveJsonlFile, files::kLiveLinesKind);
  // A file that cannot be read is an error, while a readable one without a usable phrase returns 0
  // further down.
  if (!bytes) return std::unexpected(bytes.error().to_string());

  std::vector<transcription::TranscriptSegment> segments;
  for (std::string_view line : utf8_jsonl_lines(*bytes)) {
    auto saved = deserialize_saved_line(line);
    // A line that does not decode, such as one cut off midway, is skipped and the others still
    // count.
    if (!saved) continue;
    std::string trimmed = text::trim(saved->text);
    if (trimmed.empty()) continue;
    transcription::TranscriptSegment seg;
    seg.start = saved->start;
    // A phrase without an end gets zero length at its start.
    seg.end = saved->end.value_or(saved->start);
    seg.text = std::move(trimmed);
    // The microphone's label comes from the stream, so the stored "You" becomes "you" here. Other
    // phrases keep their stored speaker, or "remote" without one.
    if (saved->stream == "you") {
      seg.speaker = "you";
    } else {
      seg.speaker = saved->speaker.value_or("remote");
    }
    segments.push_back(std::move(seg));
  }
  // Returns before the lock and the writes, so an existing transcript is left as it was.
  if (segments.empty()) return 0;

  // Lines stand in the order they were appended, which need not be the order in which the two
  // sides began to speak. Equal starts keep their file order.
  std::ranges::stable_sort(segments,
                           [](const auto& a, const auto& b) { return std::strong_order(a.start, b.start) < 0; });
  // Taken before the move below empties the vector.
  const std::uint64_t count = segments.size();
  transcription::TranscriptOutput out{std::move(segments), "en", "live"};
  {
    // As every transcript write: a speaker rename or a transcription job rewrites these files
    // under the same lock, so neither ever sees one of the pair replaced and not the other.
    auto lock = files::lock_folder(folder);
    if (auto w = transcription::write_transcript_files(folder, out); !w) return std::unexpected(w.error().to_string());
  }

  // The transcript stands on its own; a record that cannot be read or written keeps its old state.
  (void)update_recording_metadata(folder / kMetadataFile, [](RecordingMetadata& m) {
    m.transcription = TranscriptionInfo{"live", "live", TranscriptionPhase::Complete, std::string("en")};
  });
  return count;
}

}  // namespace kivo::live
