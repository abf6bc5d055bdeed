/*
 * Checks on real processes that the helpers an application starts end when it is killed. Each test
 * spawns a harness program in the role of the application, reads a line from its stdout to know
 * that it is up, kills it, and polls /proc until its helpers are gone or a time limit passes. The
 * first test finds them by process group, the second by a token on their command line, which also
 * finds a helper whose group is not yet set.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

struct GroupMember {
  std::string name;
  char state;
};

// The live (not yet reaped is not live) members of a process group, from /proc.
std::vector<GroupMember> live_members(int pgid) {
  std::vector<GroupMember> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // Entries without a readable stat line are passed over, among them processes that ended after
    // the folder was listed.
    if (!in || !std::getline(in, stat)) continue;
    auto open = stat.find('(');
    // The name stands in brackets and may hold brackets or spaces itself, so it runs from the
    // first "(" to the last ")". In "12 (a) b) S 1 12" the name is "a) b", and the state, parent
    // and group follow.
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    // Zombies (Z) and dead processes (X) have ended already; counting them would keep the polling
    // going until someone reaps them.
    if (group == pgid && state != 'Z' && state != 'X') out.push_back({stat.substr(open + 1, close - open - 1), state});
  }
  return out;
}

// Live processes whose command line holds `token`: the harness, anything it forked and the
// helpers it started.
std::vector<int> holding(const std::string& token) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Keeps only the folders of processes, whose names are all digits; std::stoi below relies on
    // that.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_in(entry.path() / "stat");
    std::string stat;
    if (!stat_in || !std::getline(stat_in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    // One space follows the closing bracket, so the state letter is two places after it.
    if (char state = stat[close + 2]; state == 'Z' || state == 'X') continue;
    // A process that ends between the two reads makes the stream buffer throw (ESRCH).
    std::string cmdline;
    try {
      std::ifstream cmd_in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(cmd_in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(token) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

int count_sleeps(int pgid) {
  int n = 0;
  for (const auto& m : live_members(pgid)) n += m.name == "sleep";
  return n;
}

TEST(HelperJobKillOnExit, TiedHelpersEndWhenTheApplicationIsKilled) {
  platform::SpawnOptions opts;
  // The harness plays the application, so it must not be tied as a helper of the test process.
  opts.tie_to_helper_job = false;
  opts.pipe_stdout = true;
  auto app = platform::spawn({KIVO_CHILD_JOB_HARNESS, {}, std::nullopt}, opts);
  ASSERT_TRUE(app) << app.error().to_string();
  auto line = app->stdout_pipe().read_line();
  ASSERT_TRUE(line && *line);
  int pgid = std::stoi(**line);
  // Kills the whole group even when an ASSERT leaves the test early. The minus sign before the id
  // makes kill address a group, and "--" stops it from being read as an option.
  struct Cleanup {
    int pgid;
    ~Cleanup() {
      (void)platform::run_collect({"kill", {"-KILL", "--", "-" + std::to_string(pgid)}, std::nullopt},
                                  std::chrono::seconds(10), false);
    }
  } cleanup{pgid};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count_sleeps(pgid) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both helpers must have been seen running, or the empty group checked later would prove
  // nothing.
  ASSERT_EQ(count_sleeps(pgid), 2);

  app->kill();
  app->wait();
  auto killed = std::chrono::steady_clock::now();
  while (!live_members(pgid).empty() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(live_members(pgid).empty());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  RecordProperty("kill_after_ms", static_cast<int>(took.count()));
}

TEST(HelperJobKillOnExit, NoHelperOutlivesAnApplicationKilledWhileStartingThem) {
  // Each round kills the application at another moment of its spawn loop: before a helper's
  // group is set, before it is tied, or after; none of its helpers may survive.
  constexpr int kRounds = 30;
  // The process id keeps test runs at the same time from finding each other's helpers.
  const std::string token = "kivo-kill-loop-" + std::to_string(::getpid());
  for (int round = 0; round < kRounds; ++round) {
    platform::SpawnOptions opts;
    opts.tie_to_helper_job = false;
    opts.pipe_stdout = true;
    auto app = platform::spawn({KIVO_CHILD_JOB_HARNESS, {"spawn-loop", token}, std::nullopt}, opts);
    ASSERT_TRUE(app) << app.error().to_string();
    auto line = app->stdout_pipe().read_line();
    ASSERT_TRUE(line && *line && **line == "ready");
    // Delays run from 0 to 6 ms, and thirty rounds try each of them at least four times.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    ::kill(app->pid(), SIGKILL);  // the application alone, as a crash ends it
    app->wait();

    auto killed = std::chrono::steady_clock::now();
    auto left = holding(token);
    while (!left.empty() && std::chrono::steady_clock::now() - killed < std::chrono::seconds(5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = holding(token);
    }
    // Survivors are killed before the assertion, which leaves the test on failure and would
    // otherwise leave them running.
    for (int pid : left) ::kill(pid, SIGKILL);
    ASSERT_TRUE(left.empty()) << left.size() << " process(es) outlived the application in round " << round;
  }
}

}  // namespace
}  // namespace kivo
