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

// How browsers join a page's title and their own name: a hyphen (Chromium and its kin), an em
// dash (Firefox), an en dash (some builds and translations).
constexpr std::array<std::string_view, 3> kTitleSeparators = {" - ", " \u2013 ", " \u2014 "};

// The names browsers end their windows' titles with, lower-cased; the longer of two that end
// alike first. Edge writes a zero-width space inside its name.
constexpr std::array<std::string_view, 16> kBrowserTitleNames = {"mozilla firefox private browsing",
                                                                 "firefox developer edition",
                                                                 "mozilla firefox",
                                                                 "firefox nightly",
                                                                 "firefox",
                                                                 "google chrome",
                                                                 "chromium",
                                                                 "chrome",
                                                                 "microsoft\u200b edge",
                                                                 "microsoft edge",
                                                                 "edge",
                                                                 "brave",
                                                                 "vivaldi",
                                                                 "opera",
                                                                 "safari",
                                                                 "arc"};

// Teams' main window titles its sections so; a chat's or a channel's name follows, and may say
// anything.
constexpr std::array<std::string_view, 14> kTeamsSections = {
    "activity", "chat",   "teams",    "calendar", "calls",       "files",       "apps",
    "onedrive", "search", "settings", "people",   "communities", "assignments", "notifications"};

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != haystack.npos; }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The same text with the en and em dash separators written as " - ".
std::string with_hyphen_separators(std::string_view s) {
  std::string out(s);
  for (std::string_view sep : {kTitleSeparators[1], kTitleSeparators[2]}) {
    for (std::size_t at; (at = out.find(sep)) != out.npos;) out.replace(at, sep.size(), " - ");
  }
  return out;
}

// The parts of a title between its " - " separators.
std::vector<std::string_view> parts_of(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(separator);
    out.push_back(s.substr(0, at));
    if (at == s.npos) return out;
    s.remove_prefix(at + separator.size());
  }
}

// Whether `s` begins with the word `word` (followed by nothing, a blank or a colon).
bool starts_with_word(std::string_view s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  return s.size() == word.size() || s[word.size()] == ' ' || s[word.size()] == ':';
}

// A Slack window's title names a channel or a conversation as "design (Channel)",
// "Ann (DM)", "ann, bob (Group DM)": whatever that name holds is no call.
bool is_slack_conversation(std::string_view p) {
  return p.ends_with("(channel)") || p.ends_with("(private channel)") || p.ends_with("(dm)") ||
         p.ends_with("(group dm)");
}

bool slack_call(std::string_view t) {
  const std::string title = with_hyphen_separators(t);
  for (std::string_view part : parts_of(title, " - ")) {
    const std::string p = text::trim(part);
    if (is_slack_conversation(p)) continue;
    if (starts_with_word(p, "huddle") || starts_with_word(p, "slack call")) return true;
  }
  return false;
}

bool keyword_in(const MeetingApp& app, std::string_view t) {
  return std::any_of(app.title_keywords.begin(), app.title_keywords.end(),
                     [&](const std::string& keyword) { return contains(t, keyword); });
}

bool teams_call(const MeetingApp& app, std::string_view t) {
  const std::string first = text::trim(t.substr(0, t.find(" | ")));
  if (t.find(" | ") != t.npos && one_of(kTeamsSections, first)) return false;
  return keyword_in(app, t);
}

// Google Meet's page titles in a call: "Meet - abc-defg-hij", "Meet - Weekly sync",
// "Weekly sync - Google Meet"; its home, lobby and start pages are none.
bool meet_page_in_call(std::string_view page) {
  const std::string p = with_hyphen_separators(page);
  if (one_of(kMeetLobbyTitles, p)) return false;
  if (p.starts_with("meet - ") && !text::trim(std::string_view(p).substr(7)).empty()) return true;
  constexpr std::string_view kSuffix = " - google meet";
  return p.ends_with(kSuffix) && !text::trim(std::string_view(p).substr(0, p.size() - kSuffix.size())).empty();
}

bool page_named(std::string_view page, std::string_view name) {
  return page == name || with_hyphen_separators(page).starts_with(std::string(name) + " - ");
}

}  // namespace

const std::vector<MeetingApp>& meeting_apps() {
  static const std::vector<MeetingApp> table = {
      {{"zoom.exe", build_settings::kZoomWebDomain}, "Zoom", {"zoom meeting", "meeting chat"}},
      {{"teams.exe", "ms-teams.exe", "ms-teams", "msteams.exe", "microsoft teams", "microsoft teams (work or school)"},
       "Microsoft Teams",
       {"meeting with", "call with", " | call", "screen sharing", "meeting |", "presenter view", "compact view",
        "calling", "in a call", "in a meeting", "you're presenting", "is presenting", "microsoft teams (meeting)"},
       CallTitles::TeamsWindow},
      {{"webex.exe", "ciscowebexstart.exe", "atmgr.exe", "cisco webex meetings", "webexmta"},
       "Webex",
       {"meeting", "call"}},
      {{"slack.exe", "slack"}, "Slack", {"huddle", "slack call"}, CallTitles::SlackHuddle},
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
      {"zoom meeting", "Zoom", true},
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

bool is_call_title(const MeetingApp& app, std::string_view t) {
  switch (app.call_titles) {
    case CallTitles::SlackHuddle:
      return slack_call(t);
    case CallTitles::TeamsWindow:
      return teams_call(app, t);
    case CallTitles::Keywords:
      break;
  }
  return keyword_in(app, t);
}

std::string browser_page_title(std::string_view t) {
  for (std::string_view sep : kTitleSeparators) {
    for (std::string_view name : kBrowserTitleNames) {
      if (t.size() >= sep.size() + name.size() && t.ends_with(name) &&
          t.substr(0, t.size() - name.size()).ends_with(sep)) {
        return text::trim(t.substr(0, t.size() - name.size() - sep.size()));
      }
    }
  }
  return text::trim(t);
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
  // The page's own title is judged, not the browser's name after it.
  const std::string page = browser_page_title(t);
  if (contains(t, "meet")) {
    if (contains_meet_code(t) || contains(t, build_settings::kMeetWebHost) || meet_page_in_call(page)) {
      return "Google Meet";
    }
  }
  for (const auto& rule : meeting_url_rules()) {
    if (rule.page_name ? page_named(page, rule.pattern) : contains(t, rule.pattern)) return rule.app;
  }
  return std::nullopt;
}

}  // namespace kivo::detection
