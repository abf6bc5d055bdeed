/*
 * Answers the pages' live transcription calls from a fresh copy of the settings and from the feed
 * the recorder holds at that moment. Readiness is worked out through a replaceable set of checks
 * on the engine and model files. The feed calls look the feed up once and keep it for the whole
 * call, so the state they report belongs to the feed they acted on. The two file calls share one
 * reader, which turns a file of JSON lines into a JSON array. Registration at the end puts the
 * calls that read or verify files on the async side.
 */
#include "commands/live.h"

#include "app.h"
#include "app_handle.h"
#include "commands/folders.h"
#include "commands/models.h"
#include "commands/table.h"
#include "live/feed.h"
#include "live/session.h"
#include "live/setup.h"
#include "live/steering.h"
#include "platform/filesystem.h"
#include "util/files.h"
#include "util/json_sorted.h"
#include "util/text.h"

namespace kivo::commands {

namespace fs = std::filesystem;

namespace {

// Null without a recorder and also when the recorder has no feed, so callers test the result.
// Their copy of the pointer keeps the feed alive until the call is over, even if the recording
// ends meanwhile.
std::shared_ptr<live::LiveSessionShared> current_feed(const std::shared_ptr<AppState>& state) {
  return state->recorder ? state->recorder->live_session_shared() : nullptr;
}

// The feed is passed in rather than looked up here, so a caller that has just changed it reports
// on that same one. Without a feed, `active` and `sharing` are false, while the switch and the
// path still come from the settings.
LiveFeedState feed_state(const AppConfig& settings, const std::shared_ptr<live::LiveSessionShared>& feed) {
  LiveFeedState s;
  s.enabled = settings.live_feed;
  s.active = feed != nullptr;
  s.sharing = feed && feed->is_sharing();
  // A path may hold bytes that are not UTF-8, which a JSON answer cannot carry.
  s.path = text::to_valid_utf8((settings.storage_dir / live::kLiveFeedFile).string());
  return s;
}

// Lines `1`, `oops` and `2` give `[1,2]`: the comma written ahead of `oops` is cut off again at
// the mark, and `2` brings its own.
std::expected<RawJson, std::string> read_live_lines(const std::shared_ptr<AppState>& state, const std::string& dir_name,
                                                    const char* file, const files::WholeFile& kind) {
  const fs::path root = state->settings.copy().storage_dir;
  // The name comes from a page, so it must resolve to an existing recording before a path is built
  // from it.
  auto folder = existing_recording_folder(root, dir_name);
  if (!folder) return std::unexpected(folder.error());
  RawJson out{"["};
  auto bytes = platform::read_regular_file(*folder / file, kind);
  // A missing or unreadable file is an empty list; one refused outright is said to be.
  if (!bytes && bytes.error().kind == IoErrorKind::Refused) return std::unexpected(bytes.error().to_string());
  if (bytes) {
    // The file's size plus the two brackets; commas take the place of line breaks. It is an
    // estimate, and the string still grows if the rewritten lines need more.
    out.text.reserve(bytes->size() + 2);
    // Each line written as it is read, straight into the answer; one that does not parse
    // leaves nothing behind, its comma included. One reader serves every line.
    json::SortedCompactWriter writer;
    bool first = true;
    for (std::string_view line : live::utf8_jsonl_lines(*bytes)) {
      const std::size_t mark = out.text.size();
      if (!first) out.text += ',';
      if (writer.append(out.text, line)) {
        // Cleared only by a line that was written: when the opening lines fail, the first good one
        // still gets no comma before it.
        first = false;
      } else {
        out.text.resize(mark);
      }
    }
  }
  out.text += ']';
  return out;
}

}  // namespace

const LiveSetupChecks& installed_live_setup() {
  // Built once, on first use, and shared by every caller. The entries follow the field order of
  // LiveSetupChecks; the two model checks have the same signature, so swapping them would still
  // compile.
  static const LiveSetupChecks checks{
      [](const fs::path& root, bool speakers) { return live::live_engine_command(root, speakers); },
      [](const fs::path& live_dir) {
        // The table's order matters: the speech files come first and the speaker model is the row
        // right after them. With four speech rows, those are entries 0 to 3 and the speaker model
        // is entry 4.
        const auto& entries = live::live_model_set().entries;
        for (std::size_t i = 0; i < live::kSpeechModelRows && i < entries.size(); ++i) {
          if (!live::verify_live_model_file(live_dir, entries[i])) return false;
        }
        // A table with too few rows ends the loop without a failure, so its length is tested as
        // well.
        return entries.size() >= live::kSpeechModelRows;
      },
      [](const fs::path& live_dir) {
        const auto& entries = live::live_model_set().entries;
        return entries.size() > live::kSpeechModelRows &&
               live::verify_live_model_file(live_dir, entries[live::kSpeechModelRows]);
      },
      [] { return live::live_engine_exe_path().has_value(); },
  };
  return checks;
}

fs::path live_models_root(const AppConfig& settings, const AppHandle* app) {
  // Without a data folder the live files are looked for under "models" here: nothing is found,
  // so live transcription is simply not ready.
  if (!app) return settings.models_dir.value_or(fs::path());
  return resolve_models_root(settings, *app).value_or(fs::path());
}

std::optional<live::LiveEngineCommand> live_engine_command_for_config(const AppConfig& settings, const AppHandle* app,
                                                                      const LiveSetupChecks& setup) {
  // Tested first, so no model file is looked at while the feature is off.
  if (!settings.live_transcription) return std::nullopt;
  return setup.engine_command(live_models_root(settings, app), settings.live_speakers);
}

LiveStatus live_status(const std::shared_ptr<AppState>& state, const std::shared_ptr<AppHandle>& app,
                       const LiveSetupChecks& setup) {
  // One copy for the whole answer, so a settings change halfway cannot mix two states.
  const AppConfig settings = state->settings.copy();
  const fs::path live_dir = live::live_model_dir(live_models_root(settings, app.get()));
  const auto command = live_engine_command_for_config(settings, app.get(), setup);
  LiveStatus s;
  s.enabled = settings.live_transcription;
  s.ready = command.has_value();
  if (s.ready) s.engine = "sherpa-onnx";
  // Asked apart from `ready`: with live transcription switched off, the pages can still tell
  // whether the models are there.
  s.needs_download = !setup.speech_model_ok(live_dir);
  s.speakers_ready = setup.speaker_model_ok(live_dir);
  s.helper_installed = setup.engine_installed();
  return s;
}

LiveFeedState live_feed_state(const std::shared_ptr<AppState>& state) {
  const AppConfig settings = state->settings.copy();
  return feed_state(settings, current_feed(state));
}

std::expected<LiveFeedState, std::string> set_live_sharing(const std::shared_ptr<AppState>& state,
                                                           const std::shared_ptr<AppHandle>& app, bool on) {
  auto feed = current_feed(state);
  if (!feed) return std::unexpected(std::string(kNoLiveFeed));
  feed->set_sharing(on);
  // Read after the switch and from the same feed, so the answer and the event both show the
  // result.
  const LiveFeedState s = feed_state(state->settings.copy(), feed);
  if (app) {
    try {
      app->emit(kLiveFeedEvent, answer_json(s));
    } catch (const std::exception&) {
      // The answer carries the same state; a window that missed the event asks again.
    }
  }
  return s;
}

std::expected<live::AskResult, std::string> live_ask(const std::shared_ptr<AppState>& state) {
  auto feed = current_feed(state);
  if (!feed) return std::unexpected(std::string(kNoLiveFeed));
  return feed->ask();
}

std::expected<RawJson, std::string> get_live_transcript(const std::shared_ptr<AppState>& state,
                                                        const std::string& dir_name) {
  return read_live_lines(state, dir_name, live::kLiveJsonlFile, files::kLiveLinesKind);
}

std::expected<RawJson, std::string> get_live_steer(const std::shared_ptr<AppState>& state,
                                                   const std::string& dir_name) {
  return read_live_lines(state, dir_name, live::kLiveSteerFile, files::kLiveSuggestionsKind);
}

void register_live_commands(Table& table) {
  // A lambda, because a pointer to live_status would lose its default checks argument.
  table.add(async_command(
      "live_status",
      [](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a) { return live_status(s, a); },
      state(), app_handle("app")));
  table.add(sync_command("live_feed_state", &live_feed_state, state()));
  table.add(sync_command("set_live_sharing", &set_live_sharing, state(), app_handle("app"), boolean("on")));
  table.add(sync_command("live_ask", &live_ask, state()));
  table.add(async_command("get_live_transcript", &get_live_transcript, state(), text("dirName")));
  table.add(async_command("get_live_steer", &get_live_steer, state(), text("dirName")));
}

}  // namespace kivo::commands
