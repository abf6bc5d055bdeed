// The built pages in the real shell: WebKitGTK runs them on the shell's page interface, with a
// command double in place of the back end. The recording bar is the shell's real second window.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/assets.h"
#include "shell_rig.h"

namespace kivo::shell::testing {
namespace {

// Answers the commands the two pages call at load and around one recording.
struct FakeBackEnd {
  std::mutex mutex;
  std::string state = "idle";

  std::optional<std::string> answer(std::string_view name) {
    std::lock_guard g(mutex);
    static const std::map<std::string, std::string, std::less<>> fixed = {
        {"get_config", R"({"onboarding_complete":true,"whisper_model":"base","diarisation_enabled":false})"},
        {"ensure_base_model", "true"},
        {"list_audio_devices", "[]"},
        {"detect_meetings", "[]"},
        {"list_recordings", R"({"items":[],"total":0,"offset":0})"},
        {"check_ollama_status", R"({"available":true,"models":["phi3:mini"]})"},
        {"check_for_updates", "null"},
        {"calendar_status",
         R"({"google_connected":false,"microsoft_connected":false,"google_accounts":[],"microsoft_accounts":[]})"},
        {"get_upcoming_events", "[]"},
        {"live_status", R"({"enabled":false,"ready":false})"},
        {"live_feed_state", R"({"enabled":false,"active":false,"sharing":false,"path":""})"},
        {"get_live_steer", "[]"},
        {"get_live_transcript", "[]"},
        {"toggle_pause", "null"},
    };
    if (name == "get_recording_state") {
      return nlohmann::json{{"state", state},     {"elapsed_seconds", 0}, {"detected_app", nullptr},
                            {"is_paused", false}, {"has_video", false},   {"dir_name", "2026-03-02_10-00-00"}}
          .dump();
    }
    if (name == "start_recording") {
      state = "recording";
      return "null";
    }
    if (name == "stop_recording") {
      state = "idle";
      return R"("/tmp/rec")";
    }
    if (auto it = fixed.find(name); it != fixed.end()) return it->second;
    return std::nullopt;
  }
};

std::string text_of(ShellRig& rig, std::string_view label) {
  return rig.js("return document.body ? document.body.innerText : ''", label);
}

bool shows(ShellRig& rig, std::string_view label, const std::string& words) {
  return pump_until([&] {
    return rig.view(label) && !webkit_web_view_is_loading(rig.view(label)) &&
           text_of(rig, label).find(words) != std::string::npos;
  });
}

TEST(BuiltPages, RecordFromHomeOpensTheBarAndStopInTheBarClosesIt) {
  auto table = PageAssets::decode(embedded_asset_table());
  ASSERT_TRUE(table) << table.error();
  ASSERT_NE(table->lookup("/recording-bar.html"), nullptr) << "the table holds the built pages";
  ShellRig rig({}, std::make_shared<const PageAssets>(std::move(*table)));
  FakeBackEnd back_end;
  rig.extra = [&](std::string_view name, std::string_view, commands::Responder respond) {
    auto a = back_end.answer(name);
    if (!a) return false;
    respond(*a);
    return true;
  };

  ASSERT_TRUE(shows(rig, "main", "Dashboard")) << text_of(rig, "main");
  ASSERT_TRUE(shows(rig, "main", "Manual Recording"));
  EXPECT_EQ(rig.js("document.querySelector('button[aria-label=\"Record\"]').click(); return true"), "true");

  ASSERT_TRUE(pump_until([&] { return rig.view("recording-bar") != nullptr; })) << "the bar window appears";
  ASSERT_TRUE(shows(rig, "recording-bar", "REC")) << text_of(rig, "recording-bar");
  // The main page tells the bar the recorder's state once a second.
  ASSERT_TRUE(shows(rig, "main", "Recording"));

  // Clicked after the call returns: the bar's window goes away in answer to the click.
  EXPECT_EQ(rig.js("setTimeout(() => document.querySelector('button[aria-label=\"Stop recording\"]').click(), 0);"
                   " return true",
                   "recording-bar"),
            "true");
  EXPECT_TRUE(pump_until([&] { return rig.view("recording-bar") == nullptr; })) << "the main page closes the bar";
  EXPECT_TRUE(shows(rig, "main", "Manual Recording"));

  int starts = 0, stops = 0;
  for (const auto& call : rig.seen_calls()) {
    if (call.name == "start_recording") {
      ++starts;
      EXPECT_EQ(nlohmann::json::parse(call.args), (nlohmann::json{{"detectedApp", nullptr},
                                                                  {"systemDeviceId", nullptr},
                                                                  {"micDeviceId", nullptr},
                                                                  {"screenRecord", false},
                                                                  {"screenMode", "desktop"},
                                                                  {"screenWindow", nullptr}}));
    }
    if (call.name == "stop_recording") ++stops;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace kivo::shell::testing
