// The program driven from outside: its tray through a status-notifier watcher and the menu's
// D-Bus interface, quitting (also during a recording) and a second start. Inside
// scripts/desktop-env.sh (session bus, X display, sound server).
#include <gmock/gmock.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The method's own arguments go after "--": gdbus would read "-1" as an option of its own.
std::string gdbus(std::vector<std::string> args) {
  // Both output streams, or the text of a failed run, come back as one string. Callers search it
  // for what they expect, so a failed call usually reads as "not there yet" and can be polled.
  args.insert(args.begin(), {"call", "--session"});
  auto out = platform::run_collect({"gdbus", args, std::nullopt}, 10s, false);
  return out ? out->stdout_data + out->stderr_data : out.error().to_string();
}

// The condition is tested before the clock, so it runs at least once even with a zero limit. The
// limit is checked between calls only: a slow `done` can overrun it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A program whose standard output is read line by line on a thread of its own.
class Program {
 public:
  Program(std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.pipe_stdout = true;
    o.tie_to_helper_job = false;
    // Going through env lets leading NAME=value entries set the child's environment; the first
    // other entry is the program. env replaces itself with that program, so kill and exit status
    // concern the program itself.
    auto c = platform::spawn({"env", std::move(args), std::nullopt}, o);
    if (!c) throw std::runtime_error(c.error().to_string());
    child_ = std::move(*c);
    // Started in the body, once child_ is set and the members declared after reader_ exist, since
    // the thread uses them.
    reader_ = std::thread([this] {
      for (;;) {
        auto line = child_.stdout_pipe().read_line();
        if (!line || !*line) return;
        // Locked only after the blocking read, so out() never has to wait for the program's next
        // line.
        std::lock_guard g(mutex_);
        out_ += **line + "\n";
      }
    });
  }
  ~Program() {
    // No status means the exit was not seen, so the child is killed first. Its end closes the pipe
    // and lets the reader return; joining a reader of a still running program would hang.
    if (!status_) {
      child_.kill();
      child_.wait();
    }
    reader_.join();
  }
  std::string out() {
    std::lock_guard g(mutex_);
    return out_;
  }
  // Searches everything printed so far, so a line that came before the call counts too.
  bool says(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return out().find(text) != std::string::npos; }, limit);
  }
  std::optional<platform::ExitStatus> wait(std::chrono::milliseconds limit) {
    // The status is kept once known, so later calls return it at once and the destructor leaves
    // the ended child alone. Empty means still running when the limit passed.
    if (!status_) status_ = child_.wait_for(limit);
    return status_;
  }

 private:
  platform::ChildProcess child_;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
  std::optional<platform::ExitStatus> status_;
};

struct MenuRow {
  int id;
  std::string label;  // "-" for a separator
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    watcher = std::make_unique<Program>(std::vector<std::string>{"status-notifier-watcher"});
    // The watcher must own its name before the program starts and looks for it. The bus itself is
    // asked, since it answers false, not an error, while the name has no owner.
    ASSERT_TRUE(eventually([] {
      return gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                    "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"})
                 .find("true") != std::string::npos;
    }));
  }
  // Starts within one test share `tmp`, so a later start finds the settings an earlier one saved.
  std::unique_ptr<Program> start(std::vector<std::string> extra = {}) {
    // A fresh home: settings under data/, recordings in the default Documents/Kivo.
    std::vector<std::string> args = {"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + (tmp / "data").string(),
                                     "XDG_CONFIG_HOME=" + (tmp / "config").string(), KIVO_SHELL_HARNESS};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(args);
  }
  // "<bus name>/<object path>" of the one registered item. The watcher may keep the bus name
  // alone; the object is then found by introspection.
  std::string item() {
    std::string found;
    eventually([&] {
      auto out = gdbus({"--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                        "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                        "RegisteredStatusNotifierItems"});
      std::smatch m;
      // Takes the first quoted entry: (<[':1.42/org/x']>,) gives :1.42/org/x. An empty list has no
      // quotes, so the polling goes on.
      if (std::regex_search(out, m, std::regex("'([^']+)'"))) found = m[1];
      return !found.empty();
    });
    if (found.empty() || found.find('/') != std::string::npos) return found;
    auto out = platform::run_collect(
        {"gdbus", {"introspect", "--session", "--dest", found, "--object-path", "/", "--recurse"}, std::nullopt}, 10s,
        false);
    std::string text = out ? out->stdout_data : "";
    std::string node;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      // A node's line comes before its interfaces, so the last path seen belongs to the interface
      // found next: "node /org/x {" followed by the item interface gives the bus name plus /org/x.
      if (std::regex_search(line, m, std::regex(R"(node (/\S*) \{)"))) node = m[1];
      if (line.find("interface org.kde.StatusNotifierItem") != std::string::npos) return found + node;
    }
    return found + "/org/ayatana/NotificationItem/kivo_tray";  // where ayatana puts the item "kivo-tray"
  }
  std::string property(const std::string& item, const std::string& name) {
    // A bus name holds no slash, so the first one starts the object path: :1.42/org/x splits into
    // :1.42 and /org/x.
    auto slash = item.find('/');
    return gdbus({"--dest", item.substr(0, slash), "--object-path", item.substr(slash), "--method",
                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
  }
  // Returns the rows in menu order and fills `bus` and `path` for click(). Without a menu path in
  // the answer the list is empty and `path` stays as it was.
  std::vector<MenuRow> menu(const std::string& item, std::string& bus, std::string& path) {
    bus = item.substr(0, item.find('/'));
    std::smatch m;
    auto menu_path = property(item, "Menu");
    if (!std::regex_search(menu_path, m, std::regex("objectpath '([^']+)'"))) return {};
    path = m[1];
    // Asks from the root, 0, with no depth limit, -1, and an empty name list for all properties.
    auto layout = gdbus(
        {"--dest", bus, "--object-path", path, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
    std::vector<MenuRow> rows;
    // (id, {properties}, [children]); an item without children prints them as "@av []".
    std::regex row(R"(\((\d+), \{([^}]*)\}, (?:@av )?\[)");
    // Each match stops at the opening bracket of the children, so the search goes on inside them
    // and nested items are found too. For example, (3, {'label': <'Open Kivo'>}, @av []) becomes
    // the row 3, "Open Kivo".
    for (auto it = std::sregex_iterator(layout.begin(), layout.end(), row); it != std::sregex_iterator(); ++it) {
      int id = std::stoi((*it)[1]);
      std::string props = (*it)[2];
      // Item 0 is the root that holds the menu, not a row of it.
      if (id == 0) continue;
      std::smatch l;
      if (props.find("'separator'") != std::string::npos) {
        rows.push_back({id, "-"});
      } else if (std::regex_search(props, l, std::regex("'label': <'([^']*)'>"))) {
        rows.push_back({id, l[1]});
      }
    }
    return rows;
  }
  void click(const std::string& bus, const std::string& path, int id) {
    // The reply is not looked at; the tests watch the program's output or its exit for the effect.
    gdbus({"--dest", bus, "--object-path", path, "--method", "com.canonical.dbusmenu.Event", "--", std::to_string(id),
           "clicked", "<0>", "0"});
  }
  // The first match wins, which matters for the repeated "-". The ids are read as plain digits, so
  // -1 cannot be a real one.
  static int id_of(const std::vector<MenuRow>& rows, const std::string& label) {
    for (const auto& r : rows) {
      if (r.label == label) return r.id;
    }
    return -1;
  }

  kivo::testing::TempDir tmp;
  std::unique_ptr<Program> watcher;
};

TEST_F(Tray, RegistersWithTheWatcherUnderItsTitle) {
  auto kivo = start();
  ASSERT_TRUE(kivo->says(R"(probe {"event":"loaded","payload":null})")) << kivo->out();
  auto it = item();
  ASSERT_FALSE(it.empty());
  EXPECT_THAT(property(it, "Title"), HasSubstr("Kivo \xE2\x80\x94 Private Call Recorder"));
}

TEST_F(Tray, ShowsItsMenuSendsTheToggleToThePageAndQuits) {
  auto kivo = start();
  ASSERT_TRUE(kivo->says(R"(probe {"event":"loaded","payload":null})")) << kivo->out();
  auto it = item();
  ASSERT_FALSE(it.empty());
  EXPECT_THAT(property(it, "Title"), HasSubstr("Kivo \xE2\x80\x94 Private Call Recorder"));
  std::string bus, path;
  auto rows = menu(it, bus, path);
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"\xE2\x97\x8F Monitoring for meetings", "-", "Start Recording",
                                              "Open Kivo", "-", "Quit Kivo"}));
  // The page registers its listener before it reports "loaded", so the earlier wait ensures the
  // event is heard. The click travels from the tray to the page, and the page's probe call prints
  // the line.
  click(bus, path, id_of(rows, "Start Recording"));
  EXPECT_TRUE(kivo->says(R"(probe {"event":"tray-toggle-record","payload":null})")) << kivo->out();
  click(bus, path, id_of(rows, "Quit Kivo"));
  auto status = kivo->wait(20s);
  ASSERT_TRUE(status) << "still running after Quit";
  EXPECT_TRUE(status->success()) << status->to_string();
}

TEST_F(Tray, TheStatusLineSaysWhenMeetingDetectionIsTurnedOff) {
  auto kivo = start({"--detection-off"});
  ASSERT_TRUE(kivo->says("detection off")) << kivo->out();
  std::string bus, path;
  const std::string off = "\xE2\x97\x8B Meeting detection is off";
  // The menu is read afresh on each try, because its new text may arrive after the settings
  // command has answered.
  ASSERT_TRUE(eventually([&] { return id_of(menu(item(), bus, path), off) != -1; })) << kivo->out();
  EXPECT_EQ(id_of(menu(item(), bus, path), "\xE2\x97\x8F Monitoring for meetings"), -1);

  // The next start reads the setting and says so from the first.
  click(bus, path, id_of(menu(item(), bus, path), "Quit Kivo"));
  // The first program must be gone, or the next start would only hand over to it and end.
  ASSERT_TRUE(kivo->wait(20s));
  // No flag this time: the off state can come only from the settings saved in the shared home.
  auto again = start();
  ASSERT_TRUE(again->says(R"(probe {"event":"loaded","payload":null})")) << again->out();
  ASSERT_TRUE(eventually([&] { return id_of(menu(item(), bus, path), off) != -1; })) << again->out();
}

TEST_F(Tray, QuitDuringARecordingLeavesReadableWavFilesAndTheDuration) {
  auto kivo = start({"--record"});
  // The space after the word matters: a failed start prints "not recording:" with a colon there.
  ASSERT_TRUE(kivo->says("recording ")) << kivo->out();
  ASSERT_TRUE(kivo->says(R"(probe {"event":"loaded","payload":null})")) << kivo->out();
  std::this_thread::sleep_for(1s);  // some sound in the tracks
  std::string bus, path;
  auto rows = menu(item(), bus, path);
  click(bus, path, id_of(rows, "Quit Kivo"));
  // Longer than the 20 s the harness sets as its quit_wait.
  auto status = kivo->wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();

  fs::path recordings = tmp / "Documents" / "Kivo" / "recordings";
  ASSERT_TRUE(fs::is_directory(recordings)) << kivo->out();
  // The home is new for this test, so the first entry is the folder of this recording.
  auto folder = fs::directory_iterator(recordings)->path();
  for (const char* wav : {"_recording_system.wav", "_recording_mic.wav"}) {
    auto probe = platform::run_collect(
        {"ffprobe",
         {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", (folder / wav).string()},
         std::nullopt},
        30s, false);
    ASSERT_TRUE(probe && probe->status.success()) << wav << (probe ? probe->stderr_data : "");
    // ffprobe prints the bare number of seconds. Half a second leaves room for a slow start of the
    // tracks within the one second waited.
    EXPECT_GT(std::stod(probe->stdout_data), 0.5) << wav;
  }
  auto metadata = kivo::testing::read_text(folder / "metadata.json");
  // The digit right after the space must not be zero: 1.2 passes, while 0.8 and null do not.
  EXPECT_THAT(metadata, ::testing::ContainsRegex("\"duration_seconds\": [1-9]"));
}

TEST_F(Tray, ASecondStartBringsTheFirstForwardAndEnds) {
  auto first = start();
  ASSERT_TRUE(first->says(R"(probe {"event":"loaded","payload":null})")) << first->out();
  auto second = start();
  auto status = second->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->to_string();
  EXPECT_THAT(second->out(), ::testing::Not(HasSubstr("loaded")));
  // A zero limit only asks whether the first program has ended; no status means it outlived the
  // second start.
  EXPECT_FALSE(first->wait(0ms));
}

}  // namespace
}  // namespace kivo::shell
