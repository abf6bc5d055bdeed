#pragma once
// What makes a process, a window title or a recording stream a meeting: the table of desktop
// meeting applications, the browsers, and the rules that read a browser window's title.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::detection {

// How an application's windows show a call. Most name it with a keyword; Slack and Teams also
// put user-chosen names (channels, chats) into their main window's title, where a keyword says
// nothing.
enum class CallTitles : std::uint8_t {
  Keywords,     // a keyword anywhere in the title
  SlackHuddle,  // a part of the title that begins with "huddle" or "slack call", not a channel's or a DM's
  // Any window but the main window's sections ("Chat | ...", "Calendar | ...") with a keyword,
  // or titled by the call's name alone ("Weekly sync | Microsoft Teams")
  TeamsWindow,
};

struct MeetingApp {
  std::vector<std::string> process_names;   // lower case
  std::string name;                         // display name
  std::vector<std::string> title_keywords;  // lower case, in the order they are tried
  CallTitles call_titles = CallTitles::Keywords;
};

struct MeetingUrlRule {
  std::string pattern;  // lower case
  std::string app;
  // An address is sought anywhere in the lower-cased title; a page's name only as the page's
  // whole title or its first part ("Zoom Meeting", not "How to join a Zoom meeting").
  bool page_name = false;
};

// Built once from the build's web domains.
const std::vector<MeetingApp>& meeting_apps();
const std::vector<MeetingUrlRule>& meeting_url_rules();
const std::vector<std::string>& browser_names();

// The application of a lower-case process name: equal to one of a row's names, or equal once
// a trailing ".exe" is dropped from both ("zoom" finds Zoom through "zoom.exe").
const MeetingApp* meeting_app_row_for_process(std::string_view lower_name);
std::optional<std::string> meeting_app_for_process(std::string_view lower_name);

// Whether a lower-case process name is one of the browsers.
bool is_browser_name(std::string_view lower_name);

// Whether a window of `app` with this lower-cased title is in a call.
bool is_call_title(const MeetingApp& app, std::string_view lower_title);

// Whether "[a-z]{3}-[a-z]{4}-[a-z]{3}" occurs in `text` standing alone: no letter, digit or
// hyphen on either side.
bool contains_meet_code(std::string_view text);

// What a browser window's title says of its page, lower-cased: the page's own title without
// what the browser adds to it (its name " - Chromium", " \u2014 Mozilla Firefox"; a private
// window's mark "(Incognito)"; Edge's " and 2 more pages" with the profile after it), trimmed.
// A Chromium-built browser may name the window's profile between the page and its own name
// ("Inbox - Work - Microsoft Edge"), which the title alone cannot tell from the page's last part:
// `without_profile` is then the page without that part.
struct BrowserPage {
  std::string title;
  std::optional<std::string> without_profile;
  bool operator==(const BrowserPage&) const = default;
};
BrowserPage browser_page(std::string_view lower_title);

// The meeting a browser window's title shows: "Google Meet" first, then a Teams call or a
// Slack huddle (judged as their programs' windows are), then the first matching URL rule;
// nullopt for none.
std::optional<std::string> browser_title_meeting(std::string_view title);

}  // namespace kivo::detection
