/*
 * Turns the commands' answer records into the JSON objects the pages receive. Each answer_json
 * overload lists its keys and values in a fixed order, and small helpers handle optional values,
 * text lists and nested records. A list converts its items through their own overloads, so a page
 * of recordings expands step by step into its items and their unfinished parts. Nothing here keeps
 * state or checks values; the records are written as they were filled in.
 */
#include "commands/records.h"

namespace kivo::commands {

namespace {

using json::Ordered;

// These overloads keep the key in the answer when a value is absent and write null for it. A
// merged_parts of 3 becomes 3, and none becomes null.
Ordered opt(const std::optional<std::string>& v) { return json::optional_string(v); }
Ordered opt(const std::optional<double>& v) { return v ? json::float_value(*v) : Ordered(nullptr); }
Ordered opt(const std::optional<std::uint32_t>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

// The record's fields in the order given.
Ordered object(std::initializer_list<std::pair<const char*, Ordered>> fields) {
  // Starting from an explicit object makes an empty field list come out as {} rather than null.
  // The elements of an initializer_list are const, so the values are copied here even when the
  // caller moved them in.
  Ordered o = Ordered::object();
  for (const auto& [key, value] : fields) o[key] = value;
  return o;
}

Ordered texts(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty vector come out as [], so the pages can loop
  // over it without a null check.
  Ordered a = Ordered::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The call to answer_json depends on T, so it is also looked up in T's own namespace when the
// template is instantiated. A new item type needs its overload declared there.
template <class T>
Ordered list(const std::vector<T>& v) {
  Ordered a = Ordered::array();
  for (const auto& item : v) a.push_back(answer_json(item));
  return a;
}

}  // namespace

// A list row carries only has_gaps and the merged_parts number; the gaps and parts themselves are
// in RecordingDetail.
Ordered answer_json(const RecordingListItem& r) {
  return object({
      {"dir_name", r.dir_name},
      {"created", r.created},
      {"duration_seconds", opt(r.duration_seconds)},
      {"detected_app", opt(r.detected_app)},
      {"has_transcript", r.has_transcript},
      {"title", opt(r.title)},
      {"merged_parts", opt(r.merged_parts)},
      {"has_video", r.has_video},
      {"encoding_error", opt(r.encoding_error)},
      {"unfinished", list(r.unfinished)},
      {"has_gaps", r.has_gaps},
  });
}

// The total is sent as the record holds it and is not counted from the items, so the two may
// differ.
Ordered answer_json(const RecordingPage& r) {
  return object({
      {"items", list(r.items)},
      {"total", r.total},
      {"offset", r.offset},
  });
}

Ordered answer_json(const UnfinishedView& r) {
  return object({
      {"part", r.part},
      {"state", r.state},
      {"reason", opt(r.reason)},
  });
}

Ordered answer_json(const RecordingDetail& r) {
  // Stays null when the record has no merged_from at all, while a present but empty list becomes
  // []. The two cases remain distinct for the pages.
  Ordered merged_from = nullptr;
  if (r.merged_from) {
    merged_from = Ordered::array();
    for (const auto& p : *r.merged_from) merged_from.push_back(merged_part_to_json(p));
  }
  // Gaps are not optional, so a recording without them answers [] and not null.
  Ordered gaps = Ordered::array();
  for (const auto& g : r.gaps) gaps.push_back(recording_gap_to_json(g));
  return object({
      {"dir_name", r.dir_name},
      {"created", r.created},
      {"duration_seconds", opt(r.duration_seconds)},
      {"detected_app", opt(r.detected_app)},
      {"has_transcript", r.has_transcript},
      {"transcription_status", opt(r.transcription_status)},
      {"audio_file", opt(r.audio_file)},
      {"audio_system_file", opt(r.audio_system_file)},
      {"audio_mic_file", opt(r.audio_mic_file)},
      {"has_video", r.has_video},
      {"video_file", opt(r.video_file)},
      {"merged_from", std::move(merged_from)},
      {"encoding_error", opt(r.encoding_error)},
      {"unfinished", list(r.unfinished)},
      {"has_gaps", r.has_gaps},
      {"gaps", std::move(gaps)},
  });
}

// The elapsed time is a plain number and never null, so it goes to json::float_value directly
// instead of through opt.
Ordered answer_json(const RecorderStatus& r) {
  return object({
      {"state", r.state},
      {"elapsed_seconds", json::float_value(r.elapsed_seconds)},
      {"detected_app", opt(r.detected_app)},
      {"is_paused", r.is_paused},
      {"has_video", r.has_video},
      {"dir_name", opt(r.dir_name)},
  });
}

Ordered answer_json(const CapturableWindow& r) {
  return object({
      {"title", r.title},
      {"process_name", r.process_name},
  });
}

// DetectedMeeting belongs to another namespace, so argument-dependent lookup alone does not find
// this overload; the calling code must see its declaration.
Ordered answer_json(const detection::DetectedMeeting& r) {
  return object({
      {"app", r.app},
      {"window_title", opt(r.window_title)},
      {"pid", r.pid},
  });
}

// The connected flags are not derived from the account lists here; whoever fills the record must
// keep them in step.
Ordered answer_json(const CalendarStatus& r) {
  return object({
      {"google_connected", r.google_connected},
      {"microsoft_connected", r.microsoft_connected},
      {"google_accounts", texts(r.google_accounts)},
      {"microsoft_accounts", texts(r.microsoft_accounts)},
  });
}

Ordered answer_json(const CalendarEventItem& r) {
  return object({
      {"id", r.id},
      {"provider", r.provider},
      {"title", r.title},
      {"start", r.start},
      {"end", r.end},
      {"meeting_url", opt(r.meeting_url)},
      {"organiser", opt(r.organiser)},
  });
}

// Both keys are present even when nothing is known: {"status": null, "progress": null}.
Ordered answer_json(const TranscriptionState& r) {
  return object({
      {"status", opt(r.status)},
      {"progress", opt(r.progress)},
  });
}

// Easily confused with TranscriptionState: this record describes the engine and its model, the
// other a status and its progress.
Ordered answer_json(const TranscriptionStatus& r) {
  return object({
      {"available", r.available},
      {"engine", r.engine},
      {"model", r.model},
      {"model_downloaded", r.model_downloaded},
  });
}

Ordered answer_json(const TranscriptionCapabilities& r) {
  return object({
      {"apple_speech_available", r.apple_speech_available},
      {"whisper_available", r.whisper_available},
      {"default_engine", r.default_engine},
  });
}

Ordered answer_json(const SummaryActionItem& r) {
  return object({
      {"text", r.text},
      {"assignee", opt(r.assignee)},
      {"due", opt(r.due)},
      {"completed", r.completed},
  });
}

// The failure is nested: null without one, otherwise an object. One line "a" and no unreadable
// text give {"lines": ["a"], "unreadable": null}. Ordered(nullptr) gives both branches of the
// choice the same type.
Ordered answer_json(const SummaryView& r) {
  return object({
      {"summary_text", r.summary_text},
      {"actions", list(r.actions)},
      {"model", r.model},
      {"generated_at", r.generated_at},
      {"written", r.written},
      {"failure", r.failure ? object({{"lines", texts(r.failure->lines)}, {"unreadable", opt(r.failure->unreadable)}})
                            : Ordered(nullptr)},
      {"other_transcript", r.other_transcript},
  });
}

// The key here is "done", while SummaryActionItem uses "completed" for its flag, so page code
// cannot treat the two as one shape.
Ordered answer_json(const ActionItemView& r) {
  return object({
      {"text", r.text},
      {"done", r.done},
  });
}

Ordered answer_json(const ActionItemsView& r) {
  return object({
      {"items", list(r.items)},
      {"model", r.model},
      {"generated_at", r.generated_at},
  });
}

Ordered answer_json(const OllamaStatus& r) {
  return object({
      {"available", r.available},
      {"models", texts(r.models)},
  });
}

Ordered answer_json(const DiarisationStatus& r) {
  return object({
      {"ready", r.ready},
      {"supported", r.supported},
  });
}

Ordered answer_json(const WhisperModelStatus& r) {
  return object({
      {"name", r.name},
      {"size_bytes", r.size_bytes},
      {"downloaded", r.downloaded},
  });
}

// Only the engine can be null; the other fields are written directly.
Ordered answer_json(const LiveStatus& r) {
  return object({
      {"enabled", r.enabled},
      {"ready", r.ready},
      {"engine", opt(r.engine)},
      {"needs_download", r.needs_download},
      {"speakers_ready", r.speakers_ready},
      {"helper_installed", r.helper_installed},
  });
}

Ordered answer_json(const LiveFeedState& r) {
  return object({
      {"enabled", r.enabled},
      {"active", r.active},
      {"sharing", r.sharing},
      {"path", r.path},
  });
}

// The field names and their order are set in network_log_entry_to_json, so a change to this answer
// belongs there.
Ordered answer_json(const NetworkLogEntry& r) { return network_log_entry_to_json(r); }

}  // namespace kivo::commands
