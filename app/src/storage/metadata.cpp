/*
 * Converts a recording's record between its in-memory form and the JSON text of its metadata file.
 * Loading passes bytes through a UTF-8 check and a JSON tree into field tables, one per record
 * type; saving builds an ordered object and replaces the file in one step. Gaps and notes on
 * unfinished work are read leniently, so damage there does not cost the recording its whole
 * record. save_recording_metadata takes no lock, so changing an existing record needs the folder
 * lock from load to save, as update_recording_metadata holds it.
 */
#include "storage/metadata.h"

#include <cmath>

#include "audio/capture.h"
#include "platform/filesystem.h"
#include "storage/recording_index.h"
#include "util/files.h"
#include "util/text.h"

namespace kivo {

namespace fs = std::filesystem;
using json::Decoded;
using json::Field;
using json::Node;

// These words are stored in the file, and read_phase accepts exactly these four, so the two
// functions have to change together.
const char* to_string(TranscriptionPhase phase) {
  switch (phase) {
    case TranscriptionPhase::Pending:
      return "pending";
    case TranscriptionPhase::InProgress:
      return "inprogress";
    case TranscriptionPhase::Complete:
      return "complete";
    case TranscriptionPhase::Failed:
      return "failed";
  }
  // Reached only for a value outside the enum; it still yields a word that read_phase can load.
  return "pending";
}

RecordingMetadata new_recording_metadata() {
  RecordingMetadata m;
  // The only field that needs setting at run time. Callers that describe an older recording
  // overwrite it, as plan_merge does with the earliest start.
  m.created = time::now_utc();
  return m;
}

namespace {

Decoded<time::Instant> read_instant(const Node& n) {
  auto s = json::read_string(n);
  if (!s) return std::unexpected(s.error());
  // There are two separate failures: a node that is not a string keeps read_string's error, while
  // a string that does not parse is reported as a bad date-time.
  auto t = time::parse_rfc3339(*s);
  if (!t) return std::unexpected(json::invalid_value(n, "an RFC 3339 date-time"));
  return *t;
}

Decoded<TranscriptionPhase> read_phase(const Node& n) {
  auto s = json::read_string(n);
  if (!s) return std::unexpected(s.error());
  // The match is exact, so "Pending" with a capital is an error. An unknown phase is never turned
  // into a default.
  if (*s == "pending") return TranscriptionPhase::Pending;
  if (*s == "inprogress") return TranscriptionPhase::InProgress;
  if (*s == "complete") return TranscriptionPhase::Complete;
  if (*s == "failed") return TranscriptionPhase::Failed;
  return std::unexpected(json::custom_error(
      n, "unknown variant `" + *s + "`, expected one of `pending`, `inprogress`, `complete`, `failed`"));
}

Decoded<CalendarMatch> read_calendar_match(const Node& n) {
  using C = CalendarMatch;
  // The table is static, as in the readers below: built on the first call, then shared. Its keys
  // must stay the same as those to_json writes.
  static const Field<C> fields[] = {
      json::member("event_title", &C::event_title, &json::read_string, true),
      json::member("event_id", &C::event_id, &json::read_optional_string),
      json::member("provider", &C::provider, &json::read_optional_string),
  };
  return json::read_record<C>(n, "struct CalendarMatch", fields);
}

Decoded<TranscriptionInfo> read_transcription(const Node& n) {
  using T = TranscriptionInfo;
  static const Field<T> fields[] = {
      json::member("engine", &T::engine, &json::read_string),
      json::member("model", &T::model, &json::read_string, true),
      json::member("status", &T::status, &read_phase, true),
      json::member("language", &T::language, &json::read_optional_string),
  };
  return json::read_record<T>(n, "struct TranscriptionInfo", fields);
}

Decoded<VideoInfo> read_video(const Node& n) {
  using V = VideoInfo;
  static const Field<V> fields[] = {
      json::member("resolution", &V::resolution, &json::read_string, true),
      json::member("fps", &V::fps, &json::read_u32, true),
      json::member("codec", &V::codec, &json::read_string, true),
  };
  return json::read_record<V>(n, "struct VideoInfo", fields);
}

Decoded<MergedPart> read_merged_part(const Node& n) {
  using P = MergedPart;
  // The counterpart of merged_part_to_json, with the same keys. An un-merge finds its folders
  // through dir, so a key renamed on one side only would break undoing existing merges.
  static const Field<P> fields[] = {
      json::member("dir", &P::dir, &json::read_string, true),
      json::member("created", &P::created, &read_instant, true),
      json::member("duration_seconds", &P::duration_seconds, &json::read_f64, true),
      json::member("offset_seconds", &P::offset_seconds, &json::read_f64, true),
      json::member("gap_before_seconds", &P::gap_before_seconds, &json::read_f64, true),
  };
  return json::read_record<P>(n, "struct MergedPart", fields);
}

Decoded<UnfinishedPart> read_unfinished(const Node& n) {
  using U = UnfinishedPart;
  static const Field<U> fields[] = {
      json::member("reason", &U::reason, &json::read_string, true),
      json::member("failed_starts", &U::failed_starts, &json::read_u32),
      json::member("files", &U::files, &json::read_string),
      json::member("given_up", &U::given_up, &json::read_bool),
      json::member("fault", &U::fault, &json::read_string),
  };
  return json::read_record<U>(n, "struct UnfinishedPart", fields);
}

Decoded<RecordingGap> read_gap(const Node& n) {
  using G = RecordingGap;
  // An end_seconds of null means the gap was still open when written; plan_merge then lets it run
  // to the end of its part.
  static const Field<G> fields[] = {
      json::member("track", &G::track, &json::read_string, true),
      json::member("cause", &G::cause, &json::read_string, true),
      json::member("detail", &G::detail, &json::read_string),
      json::member("start_seconds", &G::start_seconds, &json::read_f64, true),
      json::member("end_seconds", &G::end_seconds, &json::read_optional_f64),
  };
  return json::read_record<G>(n, "struct RecordingGap", fields);
}

// A gap is a place on one of the two tracks, for one of the known causes; any other entry says
// nothing anyone can act on.
bool sound_gap(const RecordingGap& g) {
  // Infinity would pass s >= 0, so finiteness is tested as well.
  auto place = [](double s) { return std::isfinite(s) && s >= 0; };
  // With a start of 12, an end of 12 is accepted as an empty gap, an end of 11 is not, and an
  // unset end passes as open.
  return (g.track == "system" || g.track == "mic") && audio::gap_cause_from_name(g.cause) && place(g.start_seconds) &&
         (!g.end_seconds || (place(*g.end_seconds) && *g.end_seconds >= g.start_seconds));
}

// Gaps are written while the call runs, by more than one version: a list of another shape is read
// as none and an entry that is not a gap is dropped, never making the whole record unreadable.
Decoded<std::optional<std::vector<RecordingGap>>> gaps_or_none(const Node& n) {
  // This is a successful result holding no list, not an error. An array whose entries are all
  // dropped gives an empty list instead, and to_json writes that back as an empty array.
  if (!n.is_array()) return std::nullopt;
  std::vector<RecordingGap> out;
  for (const auto& item : n.items) {
    if (auto gap = read_gap(item); gap && sound_gap(*gap)) out.push_back(std::move(*gap));
  }
  return out;
}

// Read as false when it is not a boolean; the gaps listed beside it then tell (read_metadata).
Decoded<bool> read_gaps_flag(const Node& n) { return n.kind == Node::Kind::Bool && n.boolean; }

// The reader is a template argument, so that each instance is a plain function of the node alone,
// which is the form the field tables take.
template <class T, Decoded<T> (*Read)(const Node&)>
Decoded<std::optional<T>> optional_of(const Node& n) {
  return json::read_nullable<T>(n, Read);
}

// The recovery's own notes: one of another shape is read as none (the recovery then tries the
// part again), never making the whole record unreadable.
Decoded<std::optional<UnfinishedPart>> unfinished_or_none(const Node& n) {
  auto part = json::read_nullable<UnfinishedPart>(n, &read_unfinished);
  // A failed read becomes unset here, so null and a note of the wrong shape end up the same.
  return part ? std::move(*part) : std::nullopt;
}

Decoded<std::vector<MergedPart>> read_parts(const Node& n) { return json::read_list<MergedPart>(n, &read_merged_part); }

Decoded<RecordingMetadata> read_metadata(const Node& n) {
  using M = RecordingMetadata;
  static const Field<M> fields[] = {
      json::member("version", &M::version, &json::read_u32, true),
      json::member("created", &M::created, &read_instant, true),
      json::member("duration_seconds", &M::duration_seconds, &json::read_optional_f64),
      json::member("detected_app", &M::detected_app, &json::read_optional_string),
      json::member("calendar_match", &M::calendar_match, &optional_of<CalendarMatch, &read_calendar_match>),
      json::member("transcription", &M::transcription, &optional_of<TranscriptionInfo, &read_transcription>),
      json::field("has_gaps", &M::has_gaps, &read_gaps_flag, true),
      json::member("gaps", &M::gaps, &gaps_or_none),
      json::member("has_video", &M::has_video, &json::read_bool),
      json::member("video", &M::video, &optional_of<VideoInfo, &read_video>),
      json::member("merged_from", &M::merged_from, &optional_of<std::vector<MergedPart>, &read_parts>),
      json::member("merged_into", &M::merged_into, &json::read_optional_string),
      json::member("merge_suggestion_dismissed", &M::merge_suggestion_dismissed, &json::read_bool),
      json::member("encoding_error", &M::encoding_error, &json::read_optional_string),
      json::member("work_files_kept", &M::work_files_kept, &json::read_bool),
      json::member("audio_unfinished", &M::audio_unfinished, &unfinished_or_none),
      json::member("video_unfinished", &M::video_unfinished, &unfinished_or_none),
  };
  // Decoding fills a fresh record, so that keys to_json leaves out, such as
  // merge_suggestion_dismissed when false, end up at their defaults.
  auto m = new_recording_metadata();
  if (auto ok = json::read_object<M>(n, "struct RecordingMetadata", fields, m); !ok) {
    return std::unexpected(ok.error());
  }
  // A flag that could not be read is as the gaps say.
  if (const Node* flag = n.find("has_gaps"); flag && flag->kind != Node::Kind::Bool) {
    // Must follow read_object, because it needs the gaps already decoded. A flag of "yes" beside
    // one sound gap gives true; beside an empty or absent list it gives false.
    m.has_gaps = m.gaps && !m.gaps->empty();
  }
  return m;
}

// Keys appear in the file in the order they are assigned here. Some unset values are written as
// null, while later ones, such as merged_into, are left out altogether; the reader has to accept
// both forms.
json::Ordered to_json(const RecordingMetadata& m) {
  json::Ordered o = json::Ordered::object();
  o["version"] = m.version;
  o["created"] = time::format_rfc3339(m.created);
  o["duration_seconds"] = m.duration_seconds ? json::float_value(*m.duration_seconds) : json::Ordered(nullptr);
  o["detected_app"] = json::optional_string(m.detected_app);
  if (m.calendar_match) {
    json::Ordered c = json::Ordered::object();
    c["event_title"] = m.calendar_match->event_title;
    c["event_id"] = json::optional_string(m.calendar_match->event_id);
    c["provider"] = json::optional_string(m.calendar_match->provider);
    o["calendar_match"] = std::move(c);
  } else {
    o["calendar_match"] = nullptr;
  }
  if (m.transcription) {
    json::Ordered t = json::Ordered::object();
    t["engine"] = m.transcription->engine;
    t["model"] = m.transcription->model;
    t["status"] = to_string(m.transcription->status);
    t["language"] = json::optional_string(m.transcription->language);
    o["transcription"] = std::move(t);
  } else {
    o["transcription"] = nullptr;
  }
  o["has_gaps"] = m.has_gaps;
  // An empty list is still written; only an unset one leaves the key out.
  if (m.gaps) {
    json::Ordered gaps = json::Ordered::array();
    for (const auto& g : *m.gaps) gaps.push_back(recording_gap_to_json(g));
    o["gaps"] = std::move(gaps);
  }
  o["has_video"] = m.has_video;
  if (m.video) {
    json::Ordered v = json::Ordered::object();
    v["resolution"] = m.video->resolution;
    v["fps"] = m.video->fps;
    v["codec"] = m.video->codec;
    o["video"] = std::move(v);
  } else {
    o["video"] = nullptr;
  }
  if (m.merged_from) {
    json::Ordered parts = json::Ordered::array();
    for (const auto& p : *m.merged_from) parts.push_back(merged_part_to_json(p));
    o["merged_from"] = std::move(parts);
  }
  if (m.merged_into) o["merged_into"] = *m.merged_into;
  // Written only when true, so absence stands for false. The same holds for work_files_kept.
  if (m.merge_suggestion_dismissed) o["merge_suggestion_dismissed"] = true;
  if (m.encoding_error) o["encoding_error"] = *m.encoding_error;
  if (m.work_files_kept) o["work_files_kept"] = true;
  // Used for the audio and the video note alike. Without a note the key is omitted, so resetting
  // the field removes it from the file at the next save. An empty fault is left out too.
  auto unfinished = [&](const char* key, const std::optional<UnfinishedPart>& part) {
    if (!part) return;
    json::Ordered u = json::Ordered::object();
    u["reason"] = part->reason;
    u["failed_starts"] = part->failed_starts;
    u["files"] = part->files;
    u["given_up"] = part->given_up;
    if (!part->fault.empty()) u["fault"] = part->fault;
    o[key] = std::move(u);
  };
  unfinished("audio_unfinished", m.audio_unfinished);
  unfinished("video_unfinished", m.video_unfinished);
  return o;
}

}  // namespace

json::Ordered merged_part_to_json(const MergedPart& p) {
  json::Ordered o = json::Ordered::object();
  o["dir"] = p.dir;
  o["created"] = time::format_rfc3339(p.created);
  o["duration_seconds"] = json::float_value(p.duration_seconds);
  o["offset_seconds"] = json::float_value(p.offset_seconds);
  o["gap_before_seconds"] = json::float_value(p.gap_before_seconds);
  return o;
}

// An open gap is written with a null end, which read_gap turns back into an unset one. The detail
// is written even when empty.
json::Ordered recording_gap_to_json(const RecordingGap& g) {
  json::Ordered o = json::Ordered::object();
  o["track"] = g.track;
  o["cause"] = g.cause;
  o["detail"] = g.detail;
  o["start_seconds"] = json::float_value(g.start_seconds);
  o["end_seconds"] = g.end_seconds ? json::float_value(*g.end_seconds) : json::Ordered(nullptr);
  return o;
}

std::expected<std::string, IoError> metadata_to_text(const RecordingMetadata& metadata) {
  auto text = json::write_pretty(to_json(metadata));
  if (!text) return std::unexpected(IoError::other(text.error()));
  return std::move(*text);
}

std::expected<RecordingMetadata, IoError> metadata_from_text(std::string_view text) {
  // Checked before parsing, so bad bytes get this message rather than a syntax error. All three
  // failures in this function become invalid_data, which sets broken content apart from a failed
  // read.
  if (!text::is_valid_utf8(text)) return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  auto node = json::parse(text);
  if (!node) return std::unexpected(IoError::invalid_data(node.error().to_string()));
  auto m = read_metadata(*node);
  if (!m) return std::unexpected(IoError::invalid_data(m.error().to_string()));
  return std::move(*m);
}

// A missing file is an error here, not an empty record; unlink_part therefore looks for the file
// before it calls this.
std::expected<RecordingMetadata, IoError> load_recording_metadata(const fs::path& file) {
  auto bytes = platform::read_regular_file(file, files::kMetadataKind);
  if (!bytes) return std::unexpected(bytes.error());
  return metadata_from_text(*bytes);
}

std::expected<void, IoError> save_recording_metadata(const RecordingMetadata& metadata, const fs::path& file) {
  // The text is complete before the file is touched, so a record that cannot be turned into JSON
  // leaves the old file as it was.
  auto text = metadata_to_text(metadata);
  if (!text) return std::unexpected(text.error());
  auto written = platform::write_atomic(file, *text);
  // Also after a failure: the rename may have happened before the error was seen.
  recording_index().forget(file.parent_path());
  return written;
}

std::expected<RecordingMetadata, IoError> update_recording_metadata(
    const fs::path& file, const std::function<void(RecordingMetadata&)>& change) {
  // Locked before the load, so two updates of one folder run one after the other and neither loses
  // the other's fields. The change callback runs while the lock is held.
  auto guard = files::lock_folder(file.parent_path());
  auto m = load_recording_metadata(file);
  if (!m) return std::unexpected(m.error());
  change(*m);
  // An error here does not prove that the file is unchanged, so a caller that must undo the change
  // has to treat this folder as possibly written.
  if (auto saved = save_recording_metadata(*m, file); !saved) return std::unexpected(saved.error());
  return std::move(*m);
}

// The order of the span decides: with parts holding none, A and B, the result is A. plan_merge
// passes them in time order, so the earliest match wins.
std::optional<CalendarMatch> first_calendar_match(std::span<const RecordingMetadata> parts) {
  for (const auto& p : parts) {
    if (p.calendar_match) return p.calendar_match;
  }
  return std::nullopt;
}

// Chosen independently of the calendar match, so in a merged record the two may come from
// different parts.
std::optional<std::string> first_detected_app(std::span<const RecordingMetadata> parts) {
  for (const auto& p : parts) {
    if (p.detected_app) return p.detected_app;
  }
  return std::nullopt;
}

}  // namespace kivo
