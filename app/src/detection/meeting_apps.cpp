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

bool is_lower_ascii(char32_t c) { return c >= U'a' && c <= U'z'; }

constexpr std::array<std::string_view, 5> kMeetLobbyTitles = {"meet", "google meet", "new meeting - google meet",
                                                              "join a meeting - google meet",
                                                              "start a meeting - google meet"};

// How browsers join a page's title and their own name: a hyphen (Chromium and its kin), an em
// dash (Firefox), an en dash (some builds and translations).
constexpr std::array<std::string_view, 3> kTitleSeparators = {" - ", " \u2013 ", " \u2014 "};

// The names browsers end their windows' titles with, lower-cased; the longer of two that end
// alike first. Edge writes a zero-width space inside its name. The browsers built on Chromium
// may put the window's profile between the page and their name ("Inbox - Work - Microsoft
// Edge"); Firefox and its kin never do.
struct BrowserTitleName {
  std::string_view name;
  bool shows_profile;
};
constexpr std::array<BrowserTitleName, 19> kBrowserTitleNames = {{{"mozilla firefox private browsing", false},
                                                                  {"librewolf private browsing", false},
                                                                  {"firefox developer edition", false},
                                                                  {"mozilla firefox", false},
                                                                  {"firefox nightly", false},
                                                                  {"private browsing", false},
                                                                  {"firefox", false},
                                                                  {"librewolf", false},
                                                                  {"google chrome", true},
                                                                  {"chromium", true},
                                                                  {"chrome", true},
                                                                  {"microsoft\u200b edge", true},
                                                                  {"microsoft edge", true},
                                                                  {"edge", true},
                                                                  {"brave", true},
                                                                  {"vivaldi", true},
                                                                  {"opera", true},
                                                                  {"safari", false},
                                                                  {"arc", false}}};

// What Chromium's kin write after their name in a private or guest window: "Inbox - Google
// Chrome (Incognito)", "Inbox - Brave (Private)".
constexpr std::array<std::string_view, 5> kPrivateWindowMarks = {"(incognito)", "(private browsing)", "(private)",
                                                                 "(inprivate)", "(guest)"};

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

// The parts of a title between its separators.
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

// Whether the characters around [at, at + length) of `u` leave it standing alone: no letter,
// digit or hyphen on either side (with hyphens, "new-hire-onboarding" holds no code).
bool stands_alone(std::u32string_view u, std::size_t at, std::size_t length, bool hyphen_joins) {
  auto joins = [&](char32_t c) { return text::is_alphanumeric(c) || (hyphen_joins && c == U'-'); };
  return (at == 0 || !joins(u[at - 1])) && (at + length == u.size() || !joins(u[at + length]));
}

// Whether `word` (lower case ASCII) occurs in `t` with no letter or digit on either side.
bool contains_word(std::string_view t, std::u32string_view word) {
  const std::u32string u = text::to_u32(t);
  for (auto at = u.find(word); at != u.npos; at = u.find(word, at + 1)) {
    if (stands_alone(u, at, word.size(), false)) return true;
  }
  return false;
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

// Teams titles its windows "{what} | Microsoft Teams". The main window names a section first
// ("Chat | Ann Lee | Microsoft Teams", "Calendar | Microsoft Teams"); a call's window names the
// call alone ("Weekly sync | Microsoft Teams") or says what it shows ("Call with Ann | ...").
bool teams_call(const MeetingApp& app, std::string_view t) {
  const auto parts = parts_of(t, " | ");
  if (parts.size() > 1 && one_of(kTeamsSections, text::trim(parts.front()))) return false;
  if (keyword_in(app, t)) return true;
  return parts.size() == 2 && text::trim(parts.back()) == "microsoft teams" && !text::trim(parts.front()).empty();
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

// A page of Teams or Slack: its last part is the service's name.
bool teams_page(std::string_view page) {
  const auto parts = parts_of(page, " | ");
  return parts.size() > 1 && text::trim(parts.back()) == "microsoft teams";
}
bool slack_page(std::string_view page) {
  const std::string p = with_hyphen_separators(page);
  const auto parts = parts_of(p, " - ");
  return parts.size() > 1 && text::trim(parts.back()) == "slack";
}

// `s` without `suffix` at its end (then trimmed), or nullopt when it does not end so.
std::optional<std::string> cut_suffix(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size() || !s.ends_with(suffix)) return std::nullopt;
  return text::trim(s.substr(0, s.size() - suffix.size()));
}

// `s` without a browser's name after one of the separators at its end; nullopt when there is
// none. `shows_profile` says whether that browser may have put a profile before its name.
std::optional<std::string> cut_browser_name(std::string_view s, bool& shows_profile) {
  for (const auto& browser : kBrowserTitleNames) {
    for (std::string_view sep : kTitleSeparators) {
      if (s.size() < sep.size() + browser.name.size() || !s.ends_with(browser.name)) continue;
      if (!s.substr(0, s.size() - browser.name.size()).ends_with(sep)) continue;
      shows_profile = browser.shows_profile;
      return text::trim(s.substr(0, s.size() - browser.name.size() - sep.size()));
    }
  }
  return std::nullopt;
}

// Where Edge says how many other pages the window holds: " and 2 more pages", " and 1 more
// page", found at `at`; npos when `s` holds none ending at `end`.
std::size_t other_pages_at(std::string_view s, std::size_t end) {
  std::string_view head = s.substr(0, end);
  for (std::string_view unit : {" more pages", " more page"}) {
    if (!head.ends_with(unit)) continue;
    std::string_view number = head.substr(0, head.size() - unit.size());
    std::size_t digits = 0;
    while (digits < number.size() && number[number.size() - 1 - digits] >= '0' &&
           number[number.size() - 1 - digits] <= '9')
      ++digits;
    if (digits == 0) continue;
    number.remove_suffix(digits);
    if (number.ends_with(" and ")) return number.size() - 5;
  }
  return std::string_view::npos;
}

// The last separator of `s` and its length; npos when it has none.
std::pair<std::size_t, std::size_t> last_separator(std::string_view s) {
  std::pair<std::size_t, std::size_t> last{std::string_view::npos, 0};
  for (std::string_view sep : kTitleSeparators) {
    const auto at = s.rfind(sep);
    if (at != s.npos && (last.first == s.npos || at > last.first)) last = {at, sep.size()};
  }
  return last;
}

}  // namespace

const std::vector<MeetingApp>& meeting_apps() {
  static const std::vector<MeetingApp> table = {
      {{"zoom.exe", build_settings::kZoomWebDomain}, "Zoom", {"zoom meeting", "zoom webinar", "meeting chat"}},
      // teams-for-linux: the Linux program that shows Teams' web pages in a window of its own.
      {{"teams.exe", "ms-teams.exe", "ms-teams", "msteams.exe", "microsoft teams", "microsoft teams (work or school)",
        "teams-for-linux"},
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
      {"zoom webinar", "Zoom", true},
      {string(build_settings::kTeamsWebHost) + "/l/meetup-join", "Microsoft Teams"},
      {string(build_settings::kTeamsLiveWebHost) + "/meet/", "Microsoft Teams"},
      {string(build_settings::kWebexWebDomain) + "/meet", "Webex"},
  };
  return rules;
}

const std::vector<std::string>& browser_names() {
  // The first fourteen as the other desktops name their browsers; then the executables of the
  // Linux builds (Ubuntu's Chromium runs as chromium-browser).
  static const std::vector<std::string> names = {
      "chrome.exe",     "msedge.exe", "firefox.exe",   "brave.exe", "opera.exe", "vivaldi.exe", "google chrome",
      "microsoft edge", "firefox",    "brave browser", "opera",     "vivaldi",   "safari",      "arc",
      "chrome",         "chromium",   "firefox-esr",   "msedge",    "brave",     "vivaldi-bin", "chromium-browser",
      "librewolf"};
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

BrowserPage browser_page(std::string_view t) {
  std::string s = text::trim(t);
  for (std::string_view mark : kPrivateWindowMarks) {
    if (auto cut = cut_suffix(s, " " + std::string(mark))) {
      s = std::move(*cut);
      break;
    }
  }
  bool shows_profile = false;
  const bool named = [&] {
    auto cut = cut_browser_name(s, shows_profile);
    if (cut) s = std::move(*cut);
    return cut.has_value();
  }();

  // Edge: "{page} and 2 more pages - {profile}", or the same without a profile.
  if (std::size_t at = other_pages_at(s, s.size()); at != s.npos) return {text::trim(s.substr(0, at)), std::nullopt};
  const auto [sep, sep_size] = last_separator(s);
  if (sep == s.npos) return {s, std::nullopt};
  if (std::size_t at = other_pages_at(s, sep); at != s.npos) return {text::trim(s.substr(0, at)), std::nullopt};
  // Whether the last part is a profile's name or the page's own cannot be told from the title.
  if (named && shows_profile) return {s, text::trim(std::string_view(s).substr(0, sep))};
  return {s, std::nullopt};
}

bool contains_meet_code(std::string_view t) {
  constexpr std::size_t kLength = 12;  // "abc-defg-hij"
  const std::u32string u = text::to_u32(t);
  for (std::size_t i = 0; i + kLength <= u.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kLength && match; ++k) {
      const char32_t c = u[i + k];
      match = (k == 3 || k == 8) ? c == U'-' : is_lower_ascii(c);
    }
    if (match && stands_alone(u, i, kLength, true)) return true;
  }
  return false;
}

std::optional<std::string> browser_title_meeting(std::string_view title) {
  const std::string t = text::to_lower(title);
  // The page's own title is judged, not what the browser adds to it.
  const BrowserPage page = browser_page(t);
  auto either = [&](auto judge) { return judge(page.title) || (page.without_profile && judge(*page.without_profile)); };

  // A Meet code names a call where the page is Meet's: the word "meet" stands in the title too
  // (a pull request's "fix-auth-bug" is no call).
  if (contains(t, "meet")) {
    if ((contains_meet_code(t) && contains_word(t, U"meet")) || contains(t, build_settings::kMeetWebHost) ||
        either(meet_page_in_call)) {
      return "Google Meet";
    }
  }
  // Teams and Slack in a browser title their pages as their own programs title their windows.
  for (const auto& app : meeting_apps()) {
    const auto in_call = [&](std::string_view p) {
      if (app.call_titles == CallTitles::TeamsWindow) return teams_page(p) && teams_call(app, p);
      if (app.call_titles == CallTitles::SlackHuddle) return slack_page(p) && slack_call(p);
      return false;
    };
    if (either(in_call)) return app.name;
  }
  for (const auto& rule : meeting_url_rules()) {
    if (rule.page_name ? page_named(page.title, rule.pattern) : contains(t, rule.pattern)) return rule.app;
  }
  return std::nullopt;
}

}  // namespace kivo::detection
