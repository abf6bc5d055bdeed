/*
 * Makes a recording's summary with Ollama and reads back what was made: the summary text, the
 * action items and the failure of the newest attempt. A claim on the recording's folder lets one
 * summary at a time be asked for; it is reserved when the call is admitted and taken over when the
 * body runs. Generation happens outside the recording's lane and waits for the lane only before
 * its files are written, while the readers and toggle_action_item run in the lane from the start.
 * Toggling also holds the folder's lock, as it rewrites a file it has just read.
 */
#include "commands/summary.h"

#include "ai/prompts.h"
#include "ai/summariser.h"
#include "ai/summary_files.h"
#include "app.h"
#include "app_handle.h"
#include "commands/folders.h"
#include "commands/lanes.h"
#include "commands/table.h"
#include "platform/filesystem.h"
#include "storage/merging.h"
#include "storage/recording.h"
#include "storage/transcript.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo_lib::commands";

// The error_code form does not throw: a path whose state cannot be found out counts as not there,
// and the callers then take their branch for a missing file.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A whole file as UTF-8 text.
std::expected<std::string, std::string> read_text(const fs::path& p, const files::WholeFile& kind) {
  auto bytes = platform::read_regular_file(p, kind);
  if (!bytes) return std::unexpected(bytes.error().to_string());
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// actions.json as any JSON value; a key given twice keeps its last value.
std::expected<nlohmann::json, std::string> read_actions_value(const fs::path& file) {
  // The two prefixes tell a file that could not be read from one that was read but is not JSON.
  // Any valid JSON passes, so the callers must check for an object and an "items" array
  // themselves.
  auto text = read_text(file, files::kActionsKind);
  if (!text) return std::unexpected("Failed to read actions: " + text.error());
  auto node = json::parse(*text);
  if (!node) return std::unexpected("Failed to parse actions: " + node.error().to_string());
  return json::to_value(*node);
}

// Passed to ai::summarise, which reports through it which way it took, one pass or chunks followed
// by a synthesis. It only writes to the log; the pages are told nothing until the summary is
// complete.
class LogProgress final : public ai::SummaryProgress {
 public:
  LogProgress() : log_(log::get(kTarget)) {}
  void single_pass(std::size_t bytes) override { log_->info("Summarising in one pass ({} chars)", bytes); }
  void chunked(std::size_t chunks, std::size_t bytes) override {
    log_->info("Summarising in {} chunks ({} chars total)", chunks, bytes);
  }
  void chunk(std::size_t number, std::size_t of, std::size_t bytes) override {
    log_->info("Chunk {}/{} ({} chars)", number, of, bytes);
  }
  void synthesis(std::size_t bytes) override { log_->info("Final synthesis pass ({} chars of partials)", bytes); }

 private:
  std::shared_ptr<spdlog::logger> log_;
};

// A missing key, a null and a value of another type all give nullopt, so an assignee written as 5
// is shown as none rather than turned into text.
std::optional<std::string> string_at(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Known only when both the summary's source and the transcript now there can be read: a summary
// whose source is unknown is not said to be of another transcript.
bool made_from_another_transcript(const fs::path& folder) {
  // The comparison uses ai::transcript_source, the same function that gives generate_summary the
  // source for its job. Both must go on using it, or an unchanged transcript would look like
  // another one.
  auto source = ai::read_summary_source(folder);
  if (!source) return false;
  auto bytes = platform::read_regular_file(folder / transcription::kTranscriptJsonFile, files::kTranscriptKind);
  if (!bytes) return false;
  auto transcript = transcription::parse_transcript(*bytes);
  return transcript && ai::transcript_source(transcript->segments) != *source;
}

}  // namespace

// Checks run from cheap to costly: name, claim, transcript file, its content, and only then the
// model. The claim comes before the transcript is read, so a second call is turned away without
// that work. It is moved into the job, and each early return before that gives it up.
std::expected<void, std::string> generate_summary(const std::shared_ptr<AppState>& state,
                                                  const std::shared_ptr<AppHandle>& app, const std::string& dir_name,
                                                  const SummaryServices& services) {
  const AppConfig config = state->settings.copy();
  auto named = recording_folder(config.storage_dir, dir_name);
  if (!named) return std::unexpected(named.error());
  const fs::path& folder = named->path;
  // Takes over the place the call was given while it waited for its turn (see below).
  auto claim = ai::SummaryClaim::take_over(folder);
  if (!claim) return std::unexpected(std::string(ai::kSummaryAlreadyRunning));
  const fs::path transcript_file = folder / transcription::kTranscriptJsonFile;
  std::error_code ec;
  // A recording that is not there, one without a transcript and one whose transcript cannot be
  // looked up get the same answer. `ec` has to stand last, because the status call before it is
  // what fills it.
  if (!named->found || fs::status(transcript_file, ec).type() == fs::file_type::not_found || ec) {
    return std::unexpected(std::string("No transcript found. Transcribe the recording first."));
  }
  auto bytes = platform::read_regular_file(transcript_file, files::kTranscriptKind);
  if (!bytes) return std::unexpected("Failed to read transcript: " + bytes.error().to_string());
  auto transcript = transcription::parse_transcript(*bytes);
  if (!transcript) return std::unexpected("Failed to parse transcript: " + transcript.error().to_string());

  // The generation takes minutes and holds up no change of the recording; its files are written in
  // the recording's lane, after every call received before the reply came and before every later
  // one.
  ai::SummaryJob job{.folder = folder,
                     .configured_model = config.ai_model,
                     .transcript = ai::prompt_transcript(transcript->segments),
                     .source = ai::transcript_source(transcript->segments),
                     .shape = ai::ActionItemShape::Command,
                     .on_write_failure = ai::OnWriteFailure::Stop,
                     .claim = std::move(claim),
                     .before_write = [lane = recording_lane(folder)] {
                       // The lane is worked out when the job is built, but the wait for a turn
                       // happens only when this callback runs. Waiting at once would hold up the
                       // recording's other commands for the whole generation.
                       return std::make_shared<RecordingLanes::Turn>(recording_lanes().wait_turn({lane}));
                     }};
  LogProgress progress;
  auto done = ai::summarise(services, job, progress);
  if (!done) {
    using Step = ai::SummaryFailure::Step;
    const auto& f = done.error();
    // Each case returns, so a failure never reaches the event below. A step added to the enum
    // needs a returning case here too: control that leaves the switch goes on to report success.
    switch (f.step) {
      case Step::AlreadyRunning:
        return std::unexpected(std::string(ai::kSummaryAlreadyRunning));
      case Step::EmptyTranscript:
        return std::unexpected(std::string(kEmptyTranscriptMessage));
      case Step::Unavailable:
        return std::unexpected(std::string("Ollama is not running. Start it and try again."));
      case Step::NoModel:
      case Step::Generation:
        return std::unexpected(f.ollama.to_string());
      // The write error may be absent even at this step, hence the general text in its place.
      case Step::Write:
        return std::unexpected(f.write ? f.write->to_string() : std::string("Failed to write summary"));
    }
  }
  // Without an application handle the summary is still made and the call succeeds; only the event
  // is left out.
  if (app) app->emit(kSummaryCompleteEvent, json::Ordered(dir_name));
  return {};
}

// Has three good outcomes: nullopt when there is no recording, or neither a summary nor a failure;
// a view with only the failure and `written` false; or the full view, which may carry the failure
// of a later attempt as well.
std::expected<std::optional<SummaryView>, std::string> get_summary(const std::shared_ptr<AppState>& state,
                                                                   const std::string& dir_name) {
  auto folder = recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());
  const fs::path summary_file = folder->path / kSummaryFile;
  if (!folder->found) return std::optional<SummaryView>{};
  // The summary made after a transcription runs unasked: its failure is said where the summary
  // is, above the one before it, whatever its record holds.
  std::optional<SummaryFailureView> failure;
  if (auto record = ai::read_summary_failure(folder->path)) {
    failure = SummaryFailureView{std::move(record->lines), std::move(record->unreadable)};
  }
  if (!path_exists(summary_file)) {
    if (!failure) return std::optional<SummaryView>{};
    SummaryView view;
    view.failure = std::move(failure);
    return std::optional<SummaryView>(std::move(view));
  }
  auto text = read_text(summary_file, files::kSummaryKind);
  if (!text) return std::unexpected("Failed to read summary: " + text.error());
  ai::SummaryText read = ai::parse_summary_text(*text);
  // Filled by position: text, no actions yet, model, time. A field put among the first four of
  // SummaryView would shift these values.
  SummaryView view{std::move(read.body), {}, std::move(read.model), std::move(read.generated_at)};
  view.written = true;
  view.failure = std::move(failure);
  view.other_transcript = made_from_another_transcript(folder->path);

  const fs::path actions_file = folder->path / kActionsFile;
  // No actions file means an empty list, and so does JSON without an "items" array. A file that
  // cannot be read or parsed fails the whole call, even though the summary text was read.
  if (path_exists(actions_file)) {
    auto value = read_actions_value(actions_file);
    if (!value) return std::unexpected(value.error());
    if (value->is_object() && value->contains("items") && (*value)["items"].is_array()) {
      // Every entry of the array gets a place in the view, even one that is not an object, so
      // positions match the index toggle_action_item takes. From [{"text":"A"}, 5, {"text":"B"}]
      // come three actions: A, an empty one, and B at index 2.
      for (const auto& item : (*value)["items"]) {
        SummaryActionItem a;
        if (item.is_object()) {
          a.text = string_at(item, "text").value_or("");
          a.assignee = string_at(item, "assignee");
          a.due = string_at(item, "due");
          auto completed = item.find("completed");
          // The type is tested before get<bool>, which throws on another type. A "completed" of 1
          // or "true" therefore counts as not completed.
          a.completed = completed != item.end() && completed->is_boolean() && completed->get<bool>();
        }
        view.actions.push_back(std::move(a));
      }
    }
  }
  return std::optional<SummaryView>(std::move(view));
}

std::expected<ActionItemsView, std::string> get_action_items(const std::shared_ptr<AppState>& state,
                                                             const std::string& dir_name) {
  auto folder = recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());
  const fs::path actions_file = folder->path / kActionsFile;
  // No recording and no actions file both give an empty view rather than an error, unlike
  // toggle_action_item, which has nothing to change then.
  if (!folder->found || !path_exists(actions_file)) return ActionItemsView{};
  auto text = read_text(actions_file, files::kActionsKind);
  if (!text) return std::unexpected("Failed to read actions: " + text.error());
  auto file = ai::parse_actions_file(*text);
  if (!file) return std::unexpected("Failed to parse actions: " + file.error().to_string());
  ActionItemsView view{{}, std::move(file->model), std::move(file->generated_at)};
  for (auto& item : file->items)
    view.items.push_back(ActionItemView{std::move(item.text), item.done || item.completed});
  return view;
}

// Works on the raw JSON value instead of the parsed form get_action_items uses, so keys this code
// does not know stay in the value that is written back.
std::expected<void, std::string> toggle_action_item(const std::shared_ptr<AppState>& state, const std::string& dir_name,
                                                    std::uint64_t index, bool done) {
  auto folder = recording_folder(state->settings.copy().storage_dir, dir_name);
  if (!folder) return std::unexpected(folder.error());
  if (!folder->found) return std::unexpected(std::string("No actions file found"));
  const fs::path actions_file = folder->path / kActionsFile;
  // Held from the read to the rewrite: a summary written meanwhile is never overwritten with the
  // list as it was before.
  auto lock = files::lock_folder(folder->path);
  // Looked for only with the lock held, so a file written by the lock's previous holder is seen.
  if (!path_exists(actions_file)) return std::unexpected(std::string("No actions file found"));
  auto value = read_actions_value(actions_file);
  if (!value) return std::unexpected(value.error());
  const std::string invalid = "Invalid actions format";
  if (!value->is_object()) return std::unexpected(invalid);
  auto items = value->find("items");
  if (items == value->end() || !items->is_array()) return std::unexpected(invalid);
  // With three items, index 2 is the last and 3 answers "Index 3 out of range (3)". The check must
  // come before the access, as operator[] on a JSON array would add null entries up to the index
  // instead of failing.
  if (index >= items->size()) {
    return std::unexpected("Index " + std::to_string(index) + " out of range (" + std::to_string(items->size()) + ")");
  }
  auto& item = (*items)[static_cast<std::size_t>(index)];
  // A null entry becomes an object with just the flag. Other values that are not objects are
  // refused and the file stays as it was.
  if (item.is_null()) {
    item = nlohmann::json{{"done", done}};
  } else if (item.is_object()) {
    item["done"] = done;
    // "completed" follows when present, because get_action_items shows an item as done when either
    // flag is true. For {"done":false,"completed":true} set to false, leaving it would still give
    // false || true, and the item could not be unticked.
    if (item.contains("completed")) item["completed"] = done;
  } else {
    return std::unexpected(invalid);
  }
  if (auto w = platform::write_atomic(actions_file, ai::actions_json_text(*value)); !w) {
    return std::unexpected("Failed to write actions: " + w.error().to_string());
  }
  return {};
}

OllamaStatus check_ollama_status(const SummaryServices& services) {
  ai::OllamaClient client(services.ollama_base_url, services.ollama_limits);
  OllamaStatus status;
  status.available = ai::ollama_is_available(client);
  // The models are asked for only when Ollama answers. If that listing fails, the status still
  // says available, with an empty list.
  if (status.available) status.models = ai::ollama_list_models(client).value_or(std::vector<std::string>{});
  return status;
}

// The services are captured by value, so the command keeps its own copy for every later call.
// `admit` runs before a call waits for its turn, the body after it.
Command generate_summary_command(SummaryServices services) {
  Command command = generation_command(
      "generate_summary",
      [services](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a, const std::string& dir) {
        return generate_summary(s, a, dir, services);
      },
      state(), app_handle(), text("dirName"));
  // A call for a recording whose summary is under way, or waits for its turn, is answered at
  // once; so is a name the body would refuse, rather than after the summaries ahead of it.
  command.admit = [](const Call& call) -> std::expected<std::shared_ptr<void>, std::string> {
    auto dir = take_text(call.args, call.command, "dirName");
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Without a shared state there is no storage folder to make a claim in, so the call is
    // admitted with none.
    if (!call.state) return nullptr;
    // The name is checked before it becomes part of a path, so no place is reserved for a name
    // that is not a recording's.
    if (!valid_recording_name(*dir)) {
      return std::unexpected(MergeError::make(MergeError::Kind::InvalidName, *dir).to_string());
    }
    // The path has to be the one recording_folder gives the body for this name: take_over looks
    // for the reserved place by that folder.
    auto claim = ai::SummaryClaim::reserve(call.state->settings.copy().storage_dir / kRecordingsDir / *dir);
    if (!claim) return std::unexpected(std::string(ai::kSummaryAlreadyRunning));
    // Handed on as a shared_ptr<void>, which still destroys the claim as its real type, so the
    // place lasts as long as something holds the pointer.
    return std::make_shared<ai::SummaryClaim>(std::move(*claim));
  };
  return command;
}

void register_summary_commands(Table& table) {
  table.add(generate_summary_command());
  // The readers of the summary files take the recording's lane too: a page that reads again after
  // a change (or a failed one) sees every change it sent before.
  table.add(in_lanes(async_command("get_summary", &get_summary, state(), text("dirName")), lane_of_recording()));
  table.add(
      in_lanes(async_command("get_action_items", &get_action_items, state(), text("dirName")), lane_of_recording()));
  // The lane keeps the toggles of one recording in the order the page sent them; the folder lock
  // inside the body covers the read and rewrite themselves.
  table.add(in_lanes(
      async_command("toggle_action_item", &toggle_action_item, state(), text("dirName"), u64("index"), boolean("done")),
      lane_of_recording()));
  // Wrapped in a lambda because a function pointer would lose the default argument that supplies
  // the services.
  table.add(blocking_command("check_ollama_status", [] { return check_ollama_status(); }));
}

}  // namespace kivo::commands
