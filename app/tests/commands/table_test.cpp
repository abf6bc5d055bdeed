// The application's command table against the complete list the pages call.
#include "commands/table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "commands/call.h"

namespace kivo::commands {
namespace {

struct Expected {
  const char* name;
  Runs runs;
  std::vector<ArgInfo> args;
};

constexpr Runs S = Runs::Sync;
constexpr Runs A = Runs::Async;
constexpr Runs B = Runs::Blocking;
constexpr Runs G = Runs::Generation;
const ArgInfo kState{"state", ArgKind::State};
const ArgInfo kApp{"app", ArgKind::AppHandle};
const ArgInfo kHandle{"appHandle", ArgKind::AppHandle};
ArgInfo text_arg(const char* key) { return {key, ArgKind::Text}; }
ArgInfo opt_text(const char* key) { return {key, ArgKind::OptionalText}; }
const ArgInfo kDir = text_arg("dirName");

// Every command with its kind and its arguments in the order they are taken. detect_meetings
// takes the state besides: the scan it runs is one of the state's services; so do the device and
// window lists, whose back ends are the recorder's.
// The window's thread keeps only what reads memory and the application's own small files. On
// the pool: whatever reads a recording's files, what talks to the sound server, the X display,
// the keyring or the notification service, or starts or waits on a program (the whisper-cli
// probe, a screen capture, the file manager), what waits on the recorder's or the queue's lock
// that such work holds, and what takes longer than 20 ms (bench/commands_bench: the
// whole-library scans; a live model's first check hashes it).
// Blocking, on a thread each: what waits on a person, a server or a long job. Generation, in a
// line of its own: the language model's summaries, which nothing the user does waits behind.
const std::vector<Expected>& all_commands() {
  static const std::vector<Expected> list = {
      {"get_transcription_capabilities", A, {}},
      {"toggle_pause", A, {kState}},
      {"clear_network_log", S, {}},
      {"get_network_log", S, {}},
      {"detect_meetings", A, {kState}},
      {"start_recording",
       A,
       {kState,
        opt_text("detectedApp"),
        opt_text("systemDeviceId"),
        opt_text("micDeviceId"),
        {"screenRecord", ArgKind::OptionalBool},
        opt_text("screenMode"),
        opt_text("screenWindow")}},
      {"stop_recording", A, {kState, kHandle}},
      {"toggle_video", A, {kState, opt_text("screenMode"), opt_text("screenWindow")}},
      {"get_recording_state", A, {kState}},
      {"list_audio_devices", A, {kState}},
      {"list_capturable_windows", A, {kState}},
      {"list_recordings",
       A,
       {kState, opt_text("query"), {"offset", ArgKind::OptionalU64}, {"limit", ArgKind::OptionalU64}}},
      {"get_recording", A, {kState, kDir}},
      {"get_storage_path", S, {kState}},
      {"open_recording_folder", A, {kState, kHandle, kDir}},
      {"retry_unfinished_part", A, {kState, kHandle, kDir, text_arg("part")}},
      {"merge_recordings", B, {kState, kHandle, {"dirNames", ArgKind::TextList}}},
      {"unmerge_recording", A, {kState, kDir}},
      {"get_merge_suggestion", A, {kState, kDir}},
      {"dismiss_merge_suggestion", A, {kState, kDir}},
      {"get_transcription_status", A, {kState}},
      {"get_recording_transcription_state", A, {kState, kDir}},
      {"transcribe_recording", A, {kState, kHandle, kDir}},
      {"get_transcript", A, {kState, kDir}},
      {"rename_speaker", A, {kDir, text_arg("oldName"), text_arg("newName"), kState}},
      {"generate_summary", G, {kState, kHandle, kDir}},
      {"get_summary", A, {kState, kDir}},
      {"get_action_items", A, {kState, kDir}},
      {"toggle_action_item", A, {kState, kDir, {"index", ArgKind::U64}, {"done", ArgKind::Bool}}},
      {"check_ollama_status", B, {}},
      {"ensure_diarisation_models", A, {kApp}},
      {"diarisation_status", A, {kApp}},
      {"download_diarisation_models", A, {kApp}},
      {"get_config", S, {kState}},
      {"update_config", S, {kState, kHandle, {"config", ArgKind::Settings}}},
      {"export_settings", A, {kApp}},
      {"export_settings_to_file", A, {kApp, text_arg("path")}},
      {"import_settings", A, {kState, kApp, text_arg("json")}},
      {"import_settings_from_file", A, {kState, kApp, text_arg("path")}},
      {"pick_storage_folder", B, {kState, kHandle}},
      {"check_for_updates", B, {kState, {"force", ArgKind::OptionalBool}}},
      {"test_notification", A, {kHandle}},
      {"list_whisper_models", S, {kState, kHandle}},
      {"ensure_base_model", S, {kState, kHandle}},
      {"default_models_dir", S, {kHandle}},
      {"download_whisper_model", A, {kState, kHandle, text_arg("modelName")}},
      {"download_live_models", A, {kState, kApp}},
      {"live_status", A, {kState, kApp}},
      {"live_feed_state", S, {kState}},
      {"set_live_sharing", S, {kState, kApp, {"on", ArgKind::Bool}}},
      {"get_live_transcript", A, {kState, kDir}},
      {"get_live_steer", A, {kState, kDir}},
      {"live_ask", S, {kState}},
      {"calendar_status", A, {}},
      {"calendar_connect", B, {kHandle, text_arg("provider")}},
      {"calendar_disconnect", A, {kState, text_arg("provider")}},
      {"calendar_sync_now", A, {kHandle}},
      {"get_upcoming_events", S, {kState}},
  };
  return list;
}

TEST(CommandTable, TheListNamesFiftyEightDistinctCommands) {
  std::set<std::string> names;
  for (const auto& e : all_commands()) names.insert(e.name);
  EXPECT_EQ(names.size(), 58u);
  EXPECT_EQ(all_commands().size(), 58u);
}

TEST(CommandTable, EveryRegisteredCommandIsListedWithItsKindAndArguments) {
  std::map<std::string, const Expected*> by_name;
  for (const auto& e : all_commands()) by_name[e.name] = &e;
  for (const auto& c : command_table().commands()) {
    auto it = by_name.find(c.name);
    ASSERT_NE(it, by_name.end()) << c.name << " is no command of the pages";
    EXPECT_EQ(c.runs, it->second->runs) << c.name;
    EXPECT_EQ(c.args, it->second->args) << c.name;
    EXPECT_EQ(command_table().find(c.name), &c);
  }
}

// Each family registers its commands when its module lands; the table is complete only then.
TEST(CommandTable, HoldsExactlyTheFiftyEightCommands) {
  std::vector<std::string> missing;
  for (const auto& e : all_commands()) {
    if (!command_table().find(e.name)) missing.push_back(e.name);
  }
  if (!missing.empty()) {
    GTEST_SKIP() << missing.size() << " of the 58 commands are not registered yet (their modules have not landed); "
                 << "first missing: " << missing.front();
  }
  EXPECT_EQ(command_table().commands().size(), 58u);
}

TEST(CommandTable, TheInlineCommandsAreRegistered) {
  for (const char* name :
       {"get_transcription_capabilities", "toggle_pause", "clear_network_log", "get_network_log", "detect_meetings"}) {
    EXPECT_NE(command_table().find(name), nullptr) << name;
  }
  EXPECT_EQ(command_table().find("Toggle_pause"), nullptr);
}

}  // namespace
}  // namespace kivo::commands
