#pragma once
// What makes a process, a window title or a recording stream a meeting: the table of desktop
// meeting applications, the browsers, and the rules that read a browser window's title.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::detection {

struct MeetingApp {
  std::vector<std::string> process_names;   // lower case
  std::string name;                         // display name
  std::vector<std::string> title_keywords;  // lower case, in the order they are tried
};

struct MeetingUrlRule {
  std::string pattern;  // lower case, sought anywhere in the lower-cased title
  std::string app;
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

// Whether "[a-z]{3}-[a-z]{4}-[a-z]{3}" occurs anywhere in `text`.
bool contains_meet_code(std::string_view text);

// The meeting a browser window's title shows: "Google Meet" first, then the first matching URL
// rule; nullopt for none.
std::optional<std::string> browser_title_meeting(std::string_view title);

}  // namespace kivo::detection
