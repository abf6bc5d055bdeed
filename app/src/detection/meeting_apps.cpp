#include "detection/meeting_apps.h"

#include <algorithm>
#include <array>

#include "build_settings.h"
#include "util/text.h"

namespace kivo::detection {

namespace {

using std::string;

std::string_view stem(std::string_view name) {
  if (name.size() >= 4 && name.ends_with(".exe")) name.remove_suffix(4);
  return name;
}

bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }

constexpr std::array<std::string_view, 5> kMeetLobbyTitles = {"meet", "google meet", "new meeting - google meet",
                                                              "join a meeting - google meet",
                                                              "start a meeting - google meet"};

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

}  // namespace

const std::vector<MeetingApp>& meeting_apps() {
  static const std::vector<MeetingApp> table = {
      {{"zoom.exe", build_settings::kZoomWebDomain}, "Zoom", {"zoom meeting", "meeting chat"}},
      {{"teams.exe", "ms-teams.exe", "ms-teams", "msteams.exe", "microsoft teams", "microsoft teams (work or school)"},
       "Microsoft Teams",
       {"meeting with", "call with", " | call", "screen sharing", "meeting |", "presenter view", "compact view",
        "calling", "in a call", "in a meeting", "you're presenting", "is presenting", "microsoft teams (meeting)"}},
      {{"webex.exe", "ciscowebexstart.exe", "atmgr.exe", "cisco webex meetings", "webexmta"},
       "Webex",
       {"meeting", "call"}},
      {{"slack.exe", "slack"}, "Slack", {"huddle", "slack call"}},
      {{"discord.exe", "discord"}, "Discord", {"voice connected", "screen share"}},
      {{"gotomeeting.exe", "g2mcomm.exe", "goto meeting", "gotomeeting"}, "GoTo Meeting", {"meeting", "gotomeeting"}},
      {{"bluejeans.exe", "bluejeans"}, "BlueJeans", {"meeting", "bluejeans"}},
  };
  return table;
}

const std::vector<MeetingUrlRule>& meeting_url_rules() {
  static const std::vector<MeetingUrlRule> rules = {
      {string(build_settings::kZoomWebDomain) + "/j", "Zoom"},
      {string(build_settings::kZoomWebDomain) + "/wc", "Zoom"},
      {"zoom meeting", "Zoom"},
      {string(build_settings::kTeamsWebHost) + "/l/meetup-join", "Microsoft Teams"},
      {string(build_settings::kTeamsLiveWebHost) + "/meet/", "Microsoft Teams"},
      {string(build_settings::kWebexWebDomain) + "/meet", "Webex"},
  };
  return rules;
}

const std::vector<std::string>& browser_names() {
  // The first fourteen as the other desktops name their browsers; then the executables of the
  // Linux builds.
  static const std::vector<std::string> names = {
      "chrome.exe",     "msedge.exe", "firefox.exe",   "brave.exe", "opera.exe", "vivaldi.exe", "google chrome",
      "microsoft edge", "firefox",    "brave browser", "opera",     "vivaldi",   "safari",      "arc",
      "chrome",         "chromium",   "firefox-esr",   "msedge",    "brave",     "vivaldi-bin"};
  return names;
}

const MeetingApp* meeting_app_row_for_process(std::string_view lower_name) {
  const std::string_view wanted = stem(lower_name);
  for (const auto& row : meeting_apps()) {
    for (const auto& name : row.process_names) {
      if (name == lower_name || stem(name) == wanted) return &row;
    }
  }
  return nullptr;
}

std::optional<std::string> meeting_app_for_process(std::string_view lower_name) {
  if (const MeetingApp* row = meeting_app_row_for_process(lower_name)) return row->name;
  return std::nullopt;
}

bool is_browser_name(std::string_view lower_name) {
  const auto& names = browser_names();
  return std::find(names.begin(), names.end(), lower_name) != names.end();
}

bool contains_meet_code(std::string_view t) {
  constexpr std::size_t kLength = 12;  // "abc-defg-hij"
  for (std::size_t i = 0; i + kLength <= t.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kLength && match; ++k) {
      const char c = t[i + k];
      match = (k == 3 || k == 8) ? c == '-' : is_lower_ascii(c);
    }
    if (match) return true;
  }
  return false;
}

std::optional<std::string> browser_title_meeting(std::string_view title) {
  const std::string t = text::to_lower(title);
  if (contains(t, "meet")) {
    bool meet = contains_meet_code(t) || contains(t, build_settings::kMeetWebHost);
    if (!meet) {
      const auto dash = t.rfind(" - ");
      const std::string s = dash == t.npos ? t : text::trim(std::string_view(t).substr(0, dash));
      const bool lobby = std::find(kMeetLobbyTitles.begin(), kMeetLobbyTitles.end(), s) != kMeetLobbyTitles.end();
      meet = !lobby && (contains(s, "google meet") || (s.starts_with("meet - ") && s.size() > 7));
    }
    if (meet) return "Google Meet";
  }
  for (const auto& rule : meeting_url_rules()) {
    if (contains(t, rule.pattern)) return rule.app;
  }
  return std::nullopt;
}

}  // namespace kivo::detection
