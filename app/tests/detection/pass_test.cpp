// The detection pass on scripted processes, windows and recording streams.
#include "detection/pass.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "detection/meeting_apps.h"
#include "detection/mic_usage.h"
#include "detection/process.h"
#include "platform/fake/fake_mic_usage.h"
#include "platform/fake/fake_processes.h"
#include "platform/fake/fake_screen.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::detection {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of DetectedMeeting and outside the unnamed one below. Without it a failed comparison would dump
// the raw bytes of the struct. An entry found by title prints as {Zoom, 'Zoom Meeting', 10}. One
// found by the microphone alone prints "no title" without quotes, so it can't be mistaken for a
// window that has that title.
void PrintTo(const DetectedMeeting& m, std::ostream* os) {
  *os << "{" << m.app << ", " << (m.window_title ? "'" + *m.window_title + "'" : "no title") << ", " << m.pid << "}";
}

namespace {

using platform::CaptureStream;
using platform::ProcessEntry;

const std::string kZoom = build_settings::kZoomWebDomain;

// Builds a window for the fake screen. `viewable` and `minimised` are set apart because a
// minimised window is not viewable and still counts, while one that is neither is ignored. A `pid`
// of nullopt stands for a window whose owner is unknown.
platform::WindowInfo window(std::uint64_t id, std::string title, bool viewable, bool minimised,
                            std::optional<std::uint32_t> pid) {
  platform::WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  w.viewable = viewable;
  w.minimised = minimised;
  w.pid = pid;
  return w;
}

// The lookup compares the whole name after dropping a trailing ".exe": "zoomer" is not Zoom
// although it starts with it, and ".exe" leaves nothing to look up. All names here are lower-case;
// the upper-case form is covered by the "ZOOM.EXE" case of the detection pass.
TEST(MeetingApps, FindsTheApplicationOfAProcessNameWithOrWithoutExe) {
  struct Case {
    std::string name;
    std::optional<std::string> app;
  } cases[] = {
      {"zoom.exe", "Zoom"},
      {"zoom", "Zoom"},
      {kZoom, "Zoom"},
      {"ms-teams.exe", "Microsoft Teams"},
      {"ms-teams", "Microsoft Teams"},
      {"teams", "Microsoft Teams"},
      {"microsoft teams (work or school)", "Microsoft Teams"},
      {"teams-for-linux", "Microsoft Teams"},
      {"slack", "Slack"},
      {"discord", "Discord"},
      {"webexmta", "Webex"},
      {"gotomeeting", "GoTo Meeting"},
      {"bluejeans.exe", "BlueJeans"},
      {".exe", std::nullopt},
      {"zoomer", std::nullopt},
      {"chrome", std::nullopt},
      {"", std::nullopt},
  };
  // The name is streamed into the message because a failure in the loop would otherwise not tell
  // which row it came from.
  for (const auto& c : cases) EXPECT_EQ(meeting_app_for_process(c.name), c.app) << c.name;
}

// The check is exact and case-sensitive, so callers must pass a lower-cased name: "Chrome" fails
// here, while "Chromium" passes through is_browser_process further down. Endings are not cut off
// either. "vivaldi-bin" is a known name of its own, and "firefox-bin" is not one.
TEST(MeetingApps, KnowsTheBrowsersOfEveryDesktopAndOfLinux) {
  for (const char* name : {"chrome.exe", "safari", "arc", "google chrome", "chrome", "chromium", "chromium-browser",
                           "firefox-esr", "firefox", "librewolf", "msedge", "brave", "vivaldi-bin"}) {
    EXPECT_TRUE(is_browser_name(name)) << name;
  }
  for (const char* name : {"Chrome", "zoom", "chrome.bin", "firefox-bin", "teams-for-linux", "chromium-browse", ""})
    EXPECT_FALSE(is_browser_name(name)) << name;
}

// A title counts as Meet by a call code, by "Meet - " with a name after it, by a name before
// "Google Meet", or by Meet's host. The bare names and "New meeting" are the lobby and give
// nothing, and so does "Meet - " with an empty name. Starting with the letters "meet" is not
// enough, as "Meeting notes" shows. Zoom, Teams and Webex links are recognised by host and path
// together.
TEST(BrowserTitles, RecogniseMeetingsAndLeaveLobbiesAlone) {
  struct Case {
    std::string title;
    std::optional<std::string> app;
  } cases[] = {
      {"Meet - abc-defg-hij - Google Chrome", "Google Meet"},
      {"Meet - ABC-DEFG-HIJ - Google Chrome", "Google Meet"},  // lower-cased before the code is sought
      {"Meet - Google Chrome", std::nullopt},
      {"Google Meet - Google Chrome", std::nullopt},
      {"New meeting - Google Meet - Google Chrome", std::nullopt},
      {"Meet - Weekly sync - Google Chrome", "Google Meet"},
      {"Meet", std::nullopt},
      {"Meet - ", std::nullopt},
      {"Weekly sync – Google Meet - Firefox", "Google Meet"},
      {std::string(build_settings::kMeetWebHost) + "/landing - Chromium", "Google Meet"},
      {"Meeting notes - Google Docs - Chromium", std::nullopt},
      {"https://" + kZoom + "/j/123456 - Chromium", "Zoom"},
      {"https://" + kZoom + "/wc/join/1 - Chromium", "Zoom"},
      {"Zoom Meeting - Firefox", "Zoom"},
      // The Meet checks come first.
      {"abc-defg-hij meet " + kZoom + "/j/1 - Chrome", "Google Meet"},
      // "meet" but no Meet: the URL rules still apply.
      {"Meet the team " + kZoom + "/j/99 - Chrome", "Zoom"},
      {std::string(build_settings::kTeamsWebHost) + "/l/meetup-join/19%3a - Edge", "Microsoft Teams"},
      {std::string(build_settings::kTeamsLiveWebHost) + "/meet/93 - Edge", "Microsoft Teams"},
      {"acme." + std::string(build_settings::kWebexWebDomain) + "/meet/jo - Firefox", "Webex"},
      {"Inbox - Mail - Chrome", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_title_meeting(c.title), c.app) << c.title;
}

TEST(BrowserTitles, JudgeThePagesOwnTitleWhateverDashTheBrowserJoinsItsNameWith) {
  struct Case {
    std::string title;
    std::optional<std::string> app;
  } cases[] = {
      // Meet's home page in each browser.
      {"Google Meet \u2014 Mozilla Firefox", std::nullopt},
      {"Google Meet - Chromium", std::nullopt},
      {"Google Meet - Google Chrome", std::nullopt},
      {"Google Meet \u2013 Mozilla Firefox", std::nullopt},
      {"Google Meet \u2014 Mozilla Firefox Private Browsing", std::nullopt},
      {"Google Meet - Microsoft\u200b Edge", std::nullopt},
      {"Meet \u2014 Mozilla Firefox", std::nullopt},
      {"New meeting \u2013 Google Meet \u2014 Mozilla Firefox", std::nullopt},
      {"Google Meet", std::nullopt},
      // Its calls, as each browser shows them.
      {"Meet - abc-defg-hij \u2014 Mozilla Firefox", "Google Meet"},
      {"Meet - abc-defg-hij - Chromium", "Google Meet"},
      {"Meet \u2013 Weekly sync \u2014 Mozilla Firefox", "Google Meet"},
      {"Weekly sync - Google Meet \u2014 Mozilla Firefox", "Google Meet"},
      {"Meet - Weekly sync", "Google Meet"},
      // A page that names Meet or Zoom is no call.
      {"How to use Google Meet - YouTube - Chromium", std::nullopt},
      {"Google Meet tips \u2014 Mozilla Firefox", std::nullopt},
      {"How to host a Zoom meeting - YouTube \u2014 Mozilla Firefox", std::nullopt},
      {"Zoom meeting notes - Google Docs - Chromium", std::nullopt},
      {"Zoom Meeting \u2014 Mozilla Firefox", "Zoom"},
      {"Zoom Meeting - Chromium", "Zoom"},
      {"https://" + kZoom + "/j/123456 \u2014 Mozilla Firefox", "Zoom"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_title_meeting(c.title), c.app) << c.title;
}

// Each title as a user's browser shows it, from the forms each browser gives its windows'
// titles.
TEST(BrowserTitles, FindTheCallsOfEachBrowsersFormAndNoCallInPagesThatAreNone) {
  // Additions come off from the right, one layer at a time. "Weekly sync - Google Meet and 2 more
  // pages - Work - Microsoft Edge" loses the browser, then the profile "Work", then the page
  // count, and "weekly sync - google meet" is a call. The same steps on "Google Meet and 2 more
  // pages - Work - Microsoft Edge" leave the lobby. The rows come in pairs of this kind, so a
  // looser rule that finds one more call tends to break the neighbouring row that must stay empty.
  struct Case {
    std::string title;
    std::optional<std::string> app;
  } cases[] = {
      // A code counts only standing alone, where the page is Meet's; Meet's calls in each browser.
      {"Team meeting - new-hire-onboarding - Google Docs \u2014 Mozilla Firefox", std::nullopt},
      {"Meeting notes: fix-auth-bug \u00b7 Pull Request #42 \u00b7 acme/web \u00b7 GitHub \u2014 Mozilla Firefox",
       std::nullopt},
      {"Meet - abc-defg-hij \u2014 Mozilla Firefox", "Google Meet"},
      {"Meet - abc-defg-hij \u2014 LibreWolf", "Google Meet"},
      {"Meet \u2013 abc-defg-hij - Google Chrome", "Google Meet"},
      {"Meet - abc-defg-hij - Microsoft\u200b Edge", "Google Meet"},
      {"Meet - abc-defg-hij - Brave", "Google Meet"},
      {"Meet - abc-defg-hij", "Google Meet"},  // an installed web app's window
      {"Meet: abc-defg-hij - Vivaldi", "Google Meet"},
      {"abc-defg-hij - Google Meet - Opera", "Google Meet"},
      // What the browser adds: other pages, the profile, a private window's mark.
      {"Weekly sync - Google Meet and 2 more pages - Work - Microsoft\u200b Edge", "Google Meet"},
      {"Weekly sync - Google Meet and 1 more page - Microsoft Edge", "Google Meet"},
      {"Weekly sync - Google Meet - Work - Microsoft Edge", "Google Meet"},
      {"Weekly sync - Google Meet - Google Chrome (Incognito)", "Google Meet"},
      {"Weekly sync - Google Meet - Chromium (Incognito)", "Google Meet"},
      {"Weekly sync - Google Meet - Brave (Private)", "Google Meet"},
      {"Weekly sync - Google Meet \u2014 Mozilla Firefox Private Browsing", "Google Meet"},
      {"Weekly sync - Google Meet \u2014 Private Browsing", "Google Meet"},
      {"Meet - Weekly sync and 3 more pages - Personal - Microsoft Edge", "Google Meet"},
      {"Google Meet and 2 more pages - Work - Microsoft Edge", std::nullopt},
      {"Google Meet - Work - Microsoft Edge", std::nullopt},
      {"New meeting - Google Meet - Work - Microsoft Edge", std::nullopt},
      {"Google Meet - Google Chrome (Incognito)", std::nullopt},
      {"Inbox and 4 more pages - Work - Microsoft Edge", std::nullopt},
      // Teams in a browser or in an app window: a call's window, not one of its sections.
      {"Meeting with Ann Lee | Microsoft Teams \u2014 Mozilla Firefox", "Microsoft Teams"},
      {"Weekly sync | Microsoft Teams - Chromium", "Microsoft Teams"},
      {"Weekly sync | Microsoft Teams", "Microsoft Teams"},
      {"Weekly sync | Microsoft Teams - Work - Microsoft Edge", "Microsoft Teams"},
      {"Call with Ann | Microsoft Teams - Google Chrome", "Microsoft Teams"},
      {"Chat | Ann Lee | Microsoft Teams \u2014 Mozilla Firefox", std::nullopt},
      {"Calendar | Microsoft Teams - Chromium", std::nullopt},
      {"Activity | Microsoft Teams", std::nullopt},
      {"Microsoft Teams - Chromium", std::nullopt},
      {"Weekly sync | Notes - Chromium", std::nullopt},
      // Slack in a browser: a huddle, not a channel.
      {"Huddle: #general - Acme - Slack \u2014 Mozilla Firefox", "Slack"},
      {"Huddle with Ann - Acme - Slack - Chromium", "Slack"},
      {"general (Channel) - Acme - Slack \u2014 Mozilla Firefox", std::nullopt},
      {"huddle-planning (Channel) - Acme - Slack - Chromium", std::nullopt},
      {"Huddle: the best practices - Blog \u2014 Mozilla Firefox", std::nullopt},
      // Zoom's webinars are calls as its meetings are.
      {"Zoom Webinar \u2014 Mozilla Firefox", "Zoom"},
      {"Zoom Webinar - Google Chrome (Incognito)", "Zoom"},
      {"Hosting a Zoom webinar - YouTube - Chromium", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_title_meeting(c.title), c.app) << c.title;
}

// browser_page takes a lower-cased title and returns two readings. The first is the title without
// the browser's name, page count and private mark. The second also drops the last part, which may
// be a profile: "inbox - work - google chrome (incognito)" gives "inbox - work" and "inbox". It is
// nullopt when there is no further part to drop, or when the browser shows no profile, as with
// Firefox. After a page count the profile is certain, so "inbox and 2 more pages - work" gives
// "inbox" alone. A count with nothing before it is kept as the title.
TEST(BrowserTitles, LoseWhatTheBrowserAddsToThePagesTitle) {
  struct Case {
    std::string title;
    BrowserPage page;
  } cases[] = {
      {"google meet \u2014 mozilla firefox", {"google meet", std::nullopt}},
      {"meet - abc-defg-hij - google chrome", {"meet - abc-defg-hij", "meet"}},
      {"weekly sync \u2013 google meet - firefox", {"weekly sync \u2013 google meet", std::nullopt}},
      {"inbox - microsoft\u200b edge", {"inbox", std::nullopt}},
      {"notes - chromium fans ", {"notes - chromium fans", std::nullopt}},  // no browser's name at the end
      {" meet ", {"meet", std::nullopt}},
      {"chromium", {"chromium", std::nullopt}},
      {"inbox - google chrome (incognito)", {"inbox", std::nullopt}},
      {"inbox - work - google chrome (incognito)", {"inbox - work", "inbox"}},
      {"inbox and 2 more pages - work - microsoft\u200b edge", {"inbox", std::nullopt}},
      {"a - b and 1 more page - microsoft edge", {"a - b", std::nullopt}},
      {"inbox \u2014 mozilla firefox private browsing", {"inbox", std::nullopt}},
      {"a - b \u2014 librewolf", {"a - b", std::nullopt}},  // Firefox's kin show no profile
      {"inbox (incognito)", {"inbox", std::nullopt}},
      {"and 2 more pages - chromium", {"and 2 more pages", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_page(c.title), c.page) << c.title;
}

// Each application has its own rule for the title of a call. Slack needs "huddle" as a whole word
// at the start, so "Huddles" and "design-huddle" fail, and a mark such as "(Channel)" or "(DM)"
// rules the title out even when the channel is itself named "huddle". In Teams the first part
// decides: "Chat | Call with Ann | Microsoft Teams" is the chat section, although a later part
// reads like a call.
TEST(MeetingApps, CountOnlyTheWindowsTheApplicationsGiveACall) {
  struct Case {
    const char* process;
    std::string title;
    bool call;
  } cases[] = {
      {"slack", "Huddle with Ann - Acme - Slack", true},
      {"slack", "Huddle: #design - Acme - Slack", true},
      {"slack", "Huddle", true},
      {"slack", "Slack call with Ann", true},
      {"slack", "design-huddle (Channel) - Acme - Slack", false},
      {"slack", "huddle (Channel) - Acme - Slack", false},
      {"slack", "Huddle notes (Private Channel) - Acme - Slack", false},
      {"slack", "Huddle Bot (DM) - Acme - Slack", false},
      {"slack", "Huddles - Acme - Slack", false},
      {"slack", "huddle-planning (Channel) - Acme - Slack", false},
      {"slack", "Slack - Acme", false},
      {"ms-teams", "Call with Ann | Microsoft Teams", true},
      {"ms-teams", "Weekly sync | Call with the design team", true},
      {"ms-teams", "Meeting with Ann | Microsoft Teams", true},
      {"ms-teams", "Weekly meeting | Microsoft Teams", true},
      {"ms-teams", "Chat | Weekly meeting | Microsoft Teams", false},
      {"ms-teams", "Chat | Call with Ann | Microsoft Teams", false},
      {"ms-teams", "Teams | In a meeting today | Microsoft Teams", false},
      {"ms-teams", "Calendar | Microsoft Teams", false},
      {"ms-teams", "Chat | Microsoft Teams", false},
      {"teams-for-linux", "Weekly sync | Microsoft Teams", true},
      {"teams-for-linux", "Microsoft Teams", false},
      {"teams-for-linux", "Activity | Microsoft Teams", false},
      {"slack", "Huddle: #general - Acme - Slack", true},
      {"zoom", "Zoom Meeting", true},
      {"zoom", "Zoom Webinar", true},
      {"zoom", "Meeting chat", true},
      {"zoom", "Zoom Workplace", false},
  };
  for (const auto& c : cases) {
    // Looks up the row of the application first, because the title rules belong to that row and
    // not to the process name.
    const MeetingApp* app = meeting_app_row_for_process(c.process);
    // ASSERT and not EXPECT: the next line dereferences the pointer, so a name without a row must
    // end the test here.
    ASSERT_NE(app, nullptr) << c.process;
    // is_call_title expects text that is already lower-case, so the test lower-cases the title as
    // a caller has to.
    EXPECT_EQ(is_call_title(*app, text::to_lower(c.title)), c.call) << c.title;
  }
}

// A code is three, four and three letters joined by hyphens, with no letter, digit or hyphen
// touching either end. "new-hire-onboarding" starts with the right shape, "new-hire-onb", but
// letters follow, so it is an ordinary phrase. Brackets, slashes and a question mark may touch the
// code, which lets it be found inside an address. Upper case fails because the caller lower-cases
// first.
TEST(MeetCode, CountsOnlyStandingAloneInLowerCaseAsciiLetters) {
  struct Case {
    std::string text;
    bool code;
  } cases[] = {
      {"abc-defg-hij", true},        {"meet - abc-defg-hij - chromium", true},
      {"(abc-defg-hij)", true},      {"meet.google.com/abc-defg-hij?authuser=0", true},
      {"xabc-defg-hijx", false},     {"xabc-defg-hij", false},
      {"abc-defg-hij1", false},      {"new-hire-onboarding", false},
      {"a-abc-defg-hij", false},     {"abc-defg-hij-b", false},
      {"\u00e9abc-defg-hij", false},  // a letter of any script joins it
      {"abc-defg-hi", false},        {"ab1-defg-hij", false},
      {"ABC-DEFG-HIJ", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(contains_meet_code(c.text), c.code) << c.text;
}

// One row of the pass's table, filled by position, so the order of the fields matters to every
// case below.
struct PassCase {
  const char* what;
  std::vector<ProcessEntry> processes;
  // Windows that have already been filtered: just a title and the process that owns it. The
  // filtering itself is tested through the scanner.
  std::vector<VisibleWindow> windows;
  // Names of applications as apps_using_microphone returns them, such as "Slack", and not names of
  // processes.
  std::set<std::string> mic;
  // Compared as a vector, so the order of the entries is part of what is expected.
  std::vector<DetectedMeeting> want;
};

// Runs find_meetings on plain values, without any platform source. A window counts only for the
// process that owns it, and the rules for browser titles apply only to browsers. The microphone is
// the weaker sign: it yields an entry without a title, even if the application has a window such
// as "Slack - Acme".
TEST(DetectionPass, FindsTheMeetingsOfEachCase) {
  // Each application gets one entry at most. In the case that replaces in place, Slack 50 enters
  // first through the microphone without a title, then Zoom 60. Slack 51 has the window "Huddle",
  // so it takes over the first slot with its own title and pid, and the result stays Slack, Zoom.
  // Appending it instead would change the order and fail. Where Zoom runs both as an application
  // and in Chrome, the entry of process 10 is the one that stays.
  const PassCase cases[] = {
      {"upper-case Windows name", {{10, "ZOOM.EXE"}}, {{"Zoom Meeting", 10}}, {}, {{"Zoom", "Zoom Meeting", 10}}},
      {"Linux name", {{10, "zoom"}}, {{"Zoom Meeting", 10}}, {}, {{"Zoom", "Zoom Meeting", 10}}},
      {"window of another process", {{10, "zoom"}}, {{"Zoom Meeting", 11}}, {}, {}},
      {"Teams: the first window with a keyword",
       {{20, "ms-teams"}},
       {{"Chat | Microsoft Teams", 20}, {"Weekly sync | Call with the design team", 20}},
       {},
       {{"Microsoft Teams", "Weekly sync | Call with the design team", 20}}},
      {"Slack by microphone", {{30, "slack"}}, {{"Slack - Acme", 30}}, {"Slack"}, {{"Slack", std::nullopt, 30}}},
      {"Slack without microphone", {{30, "slack"}}, {{"Slack - Acme", 30}}, {}, {}},
      {"a title beats the microphone",
       {{30, "Slack"}},
       {{"Huddle with Ann", 30}},
       {"Slack"},
       {{"Slack", "Huddle with Ann", 30}}},
      {"Meet code in Chrome",
       {{40, "chrome"}},
       {{"Meet - abc-defg-hij - Google Chrome", 40}},
       {},
       {{"Google Meet", "Meet - abc-defg-hij - Google Chrome", 40}}},
      {"Meet lobby", {{40, "chrome"}}, {{"Meet - Google Chrome", 40}}, {}, {}},
      {"a browser's title only counts in a browser", {{41, "gedit"}}, {{"Meet - abc-defg-hij", 41}}, {}, {}},
      {"Zoom link against a Meet code",
       {{40, "chromium"}},
       {{"Meet abc-defg-hij " + kZoom + "/j/1", 40}},
       {},
       {{"Google Meet", "Meet abc-defg-hij " + kZoom + "/j/1", 40}}},
      {"Zoom link without a Meet",
       {{40, "chromium"}},
       {{"abc-defg-hij " + kZoom + "/j/1", 40}},
       {},
       {{"Zoom", "abc-defg-hij " + kZoom + "/j/1", 40}}},
      {"two browser windows",
       {{40, "firefox-esr"}},
       {{"Meet - abc-defg-hij - Firefox", 40}, {"Zoom Meeting - Firefox", 40}},
       {},
       {{"Google Meet", "Meet - abc-defg-hij - Firefox", 40}, {"Zoom", "Zoom Meeting - Firefox", 40}}},
      {"the browser meeting and the application merge into one",
       {{10, "zoom"}, {40, "chrome"}},
       {{"Zoom Meeting - Chrome", 40}, {"Zoom Meeting", 10}},
       {},
       {{"Zoom", "Zoom Meeting", 10}}},
      {"a titled entry replaces an untitled one in place",
       {{50, "slack"}, {60, "zoom"}, {51, "slack"}},
       {{"Zoom Meeting", 60}, {"Huddle", 51}},
       {"Slack"},
       {{"Slack", "Huddle", 51}, {"Zoom", "Zoom Meeting", 60}}},
      {"a second untitled entry is dropped",
       {{50, "slack"}, {51, "slack"}},
       {},
       {"Slack"},
       {{"Slack", std::nullopt, 50}}},
      {"no processes", {}, {{"Zoom Meeting", 10}}, {"Zoom"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_meetings(c.processes, c.windows, c.mic), c.want) << c.what;
}

// Runs the whole path: the scanner lists the processes, filters the windows, reads the streams and
// hands all three to the matching rules. Zoom is found by its minimised window and Slack by its
// stream. Chrome must give nothing.
TEST(DetectionPass, ReadsProcessesWindowsAndStreamsFromItsSources) {
  auto processes = std::make_shared<platform::fake::FakeProcessTable>();
  processes->set(10, "zoom");
  processes->set(30, "Slack");
  processes->set(40, "chrome");
  auto screen = std::make_shared<platform::fake::FakeScreen>();
  // Minimised still counts; unmapped, untitled or ownerless windows do not.
  screen->add_window(window(1, "Zoom Meeting", false, true, 10));
  // This window and the next carry a Meet code and belong to the case of a wrong filter: if either
  // were let through for Chrome, a Google Meet entry would appear in the result.
  screen->add_window(window(2, "Meet - abc-defg-hij", false, false, 40));
  screen->add_window(window(3, "Meet - abc-defg-hij", true, false, std::nullopt));
  screen->add_window(window(4, "", true, false, 40));
  auto mic = std::make_shared<platform::fake::FakeMicUsage>();
  // Both streams are running, but only Slack's makes a meeting. A browser on the microphone does
  // not tell which page uses it, so Chrome adds no entry. The stream says "slack" and the process
  // table "Slack"; they meet through the application's name.
  mic->set({{"slack", 30, true}, {"chrome", 40, true}});
  auto scanner = make_meeting_scanner({processes, screen, mic});
  EXPECT_EQ(scanner->scan_for_meetings(),
            (std::vector<DetectedMeeting>{{"Zoom", "Zoom Meeting", 10}, {"Slack", std::nullopt, 30}}));
}

// scan_with_windows gives two views of one scan: `meetings` with one entry per application, and
// `windows` with every window that shows a call. The ids are chosen so that 10x belongs to Firefox
// and 20x to Zoom, and the windows are added alternately to make the grouping visible.
TEST(DetectionPass, NamesEveryWindowThatShowsAMeetingWithItsId) {
  auto processes = std::make_shared<platform::fake::FakeProcessTable>();
  processes->set(10, "zoom");
  processes->set(40, "firefox");
  auto screen = std::make_shared<platform::fake::FakeScreen>();
  screen->add_window(window(101, "Meet - abc-defg-hij - Mozilla Firefox", true, false, 40));
  screen->add_window(window(201, "Zoom Meeting", true, false, 10));
  screen->add_window(window(102, "Inbox - Mozilla Firefox", true, false, 40));
  screen->add_window(window(202, "Zoom Workplace", true, false, 10));
  screen->add_window(window(103, "Meet - xyz-abcd-efg - Mozilla Firefox", true, false, 40));
  screen->add_window(window(203, "Meeting chat", true, false, 10));
  // No microphone source is given, so everything found here comes from titles.
  auto scanner = make_meeting_scanner({processes, screen, nullptr});
  const MeetingScan scan = scanner->scan_with_windows();
  // The entries stay one per application, from its first window.
  EXPECT_EQ(scan.meetings,
            (std::vector<DetectedMeeting>{{"Zoom", "Zoom Meeting", 10},
                                          {"Google Meet", "Meet - abc-defg-hij - Mozilla Firefox", 40}}));
  // The windows are grouped by application in the order of the entries, and inside a group they
  // keep the order of the screen: 201, 203, then 101, 103. "Inbox" (102) and "Zoom Workplace"
  // (202) belong to matching processes but show no call, so they are left out.
  EXPECT_EQ(scan.windows,
            (std::vector<MeetingWindow>{{"Zoom", 201, "Zoom Meeting", 10},
                                        {"Zoom", 203, "Meeting chat", 10},
                                        {"Google Meet", 101, "Meet - abc-defg-hij - Mozilla Firefox", 40},
                                        {"Google Meet", 103, "Meet - xyz-abcd-efg - Mozilla Firefox", 40}}));
  // The shorter call must agree with the fuller one, and a second scan by the same scanner must
  // not be changed by the first.
  EXPECT_EQ(scanner->scan_for_meetings(), scan.meetings);
}

// A missing source counts as one that reports nothing, so the scan ends with an empty result and
// no error. Zoom is running here, which shows that a process alone, without a window or a stream,
// is not a meeting.
TEST(DetectionPass, FindsNothingWithoutADisplayOrASoundServer) {
  auto processes = std::make_shared<platform::fake::FakeProcessTable>();
  processes->set(10, "zoom");
  auto screen = std::make_shared<platform::fake::FakeScreen>();
  screen->set_unavailable("cannot open the X11 display");
  EXPECT_TRUE(scan_for_meetings({processes, screen, nullptr}).empty());
  // Here no source is given at all, not even a process table.
  EXPECT_TRUE(scan_for_meetings({}).empty());
}

// The table is left without any process, and the scan is expected to report that as a failed
// listing. The window and the stream both point to Zoom, but without a process list pid 10 can't
// be tied to an application, so neither may produce an entry.
TEST(DetectionPass, AFailedProcessListingGivesNothingAndOneWarning) {
  // Has to exist before the scan runs, or the warning would be logged before anything records it.
  log::Capture logs;
  auto processes = std::make_shared<platform::fake::FakeProcessTable>();
  auto screen = std::make_shared<platform::fake::FakeScreen>();
  screen->add_window(window(1, "Zoom Meeting", true, false, 10));
  auto mic = std::make_shared<platform::fake::FakeMicUsage>();
  mic->set({{"zoom", 10, true}});
  EXPECT_TRUE(scan_for_meetings({processes, screen, mic}).empty());
  // Exactly one: a scan that listed the processes twice, or warned at two levels of the call,
  // would fail here.
  EXPECT_EQ(logs.count(log::Level::warn, "kivo_lib::detection::process", "Listing processes failed"), 1u);
}

// The two functions split the same streams. Meeting applications come back under their display
// name, "Zoom", and browsers under their process name, "chrome". The results are sets, so the two
// Zoom streams of processes 1 and 3 count once. Streams that are not running are skipped, and an
// empty name or a recorder such as "parecord" belongs to neither group.
TEST(MicrophoneUse, CountsRunningStreamsOfMeetingApplicationsAndBrowsersApart) {
  platform::fake::FakeMicUsage mic;
  mic.set({{"zoom", 1, true},
           {"slack", 2, false},  // corked
           {"zoom", 3, true},
           {"chrome", 4, true},
           {"firefox", 5, false},
           {"", 6, true},
           {"parecord", 7, true}});
  EXPECT_EQ(apps_using_microphone(mic), (std::set<std::string>{"Zoom"}));
  EXPECT_EQ(browsers_using_microphone(mic), (std::set<std::string>{"chrome"}));
  // Replaces the earlier streams, so both results must be empty again and hold nothing from the
  // first reading.
  mic.set({});
  EXPECT_TRUE(apps_using_microphone(mic).empty());
  EXPECT_TRUE(browsers_using_microphone(mic).empty());
}

// "Chromium" is accepted with its capital letter although is_browser_name compares exactly, so the
// name is lower-cased on the way. Process 3 was never set: a process can end between being listed
// and being looked up, and that must read as "not a browser" and not as an error.
TEST(ProcessLookups, TellABrowserProcessAndAGoneOne) {
  platform::fake::FakeProcessTable table;
  table.set(1, "Chromium");
  table.set(2, "zoom");
  EXPECT_TRUE(is_browser_process(table, 1));
  EXPECT_FALSE(is_browser_process(table, 2));
  EXPECT_FALSE(is_browser_process(table, 3));
}

}  // namespace
}  // namespace kivo::detection
