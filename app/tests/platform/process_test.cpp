/*
 * Starts real programs through `spawn` and `run_collect` and checks what comes back: exit status,
 * collected output, error texts, pipes, time limits and the process table. `SpawnOptions` chooses
 * which standard streams become pipes, and the `ChildProcess` that `spawn` returns holds them and
 * reports the end through `wait`. Order matters where a child reads its input to the end: closing
 * its stdin pipe is what lets it finish, so that comes before waiting. The process table tests use
 * a live child as an entry whose pid and name are known.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "platform/processes.h"
#include "support/test_support.h"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunCollect, DrainsBothStreamsAndReportsTheExitCode) {
  // Far more than a pipe holds on both streams: a runner that read one after the other would stall.
  auto out = run_collect({"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 3"}}, 30s);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_data.size(), 300000u);
  EXPECT_EQ(out->stderr_data.size(), 300000u);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->status.to_string(), "exit status: 3");
  EXPECT_FALSE(out->status.success());
}

TEST(RunCollect, StandardInputIsEmptyAndArgumentsAreNotInterpreted) {
  // The word after the script becomes `$0`, so `"$@"` holds just the three arguments behind it,
  // and printf repeats its format for each. `cat` must meet end of input at once, or it would sit
  // there until the limit.
  auto out = run_collect({"sh", {"-c", "cat; printf '%s|' \"$@\"", "sh", "a b", "$HOME", "; rm -rf /"}}, 30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_data, "a b|$HOME|; rm -rf /|");
}

TEST(RunCollect, TimeLimitKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The shell and both sleeps share the output pipes. Were the shell alone killed, the sleeps
  // would hold those pipes open for 30 s, which the 10 s bound below would show.
  auto out = run_collect({"sh", {"-c", "sleep 30 & sleep 30"}}, 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Spawn, StartErrorsHaveTheirTexts) {
  EXPECT_EQ(spawn({"", {}}).error().to_string(), "program path has no file name");
  // A bare name that is not found has a text of its own, while a path with a slash gives the
  // system's error.
  EXPECT_EQ(spawn({"kivo-no-such-program-xyz", {}}).error().to_string(), "program not found");
  EXPECT_EQ(spawn({"/nonexistent/ffmpeg", {}}).error().to_string(), "No such file or directory (os error 2)");
  testing::TempDir dir;
  testing::write_text(dir / "not-exec", "#!/bin/sh\n");
  EXPECT_EQ(spawn({dir / "not-exec", {}}).error().to_string(), "Permission denied (os error 13)");
}

TEST(Spawn, PipesAndWaiting) {
  SpawnOptions o;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto child = spawn({"cat", {}}, o);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->stdin_pipe().write_all(std::string_view("one\ntwo")));
  // `cat` ends only at end of input, so without this close the third read and the wait would
  // block.
  child->stdin_pipe().close();
  EXPECT_EQ(child->stdout_pipe().read_line()->value(), "one");
  // The last line has no newline and is still returned; the next read succeeds but holds no line,
  // which is how the end is told.
  EXPECT_EQ(child->stdout_pipe().read_line()->value(), "two");
  EXPECT_FALSE(child->stdout_pipe().read_line()->has_value());
  EXPECT_TRUE(child->wait().success());
}

TEST(Pipe, AWriteWithinALimitStopsWhereTheReadersRoomEndsAndGoesOnFromThere) {
  SpawnOptions o;
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto child = spawn({"sh", {"-c", "sleep 0.5; cat"}}, o);  // reads nothing for a while
  ASSERT_TRUE(child);
  std::vector<std::uint8_t> data(200'000);
  // Multiplying by 7 runs through all 256 byte values before repeating (37 gives 259, stored as
  // 3), so a byte dropped or sent twice shifts the pattern.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto first = child->stdin_pipe().write_within(data, std::chrono::milliseconds(50));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_GT(*first, 0U);
  EXPECT_LT(*first, data.size());  // the pipe is full; the rest waits for the reader
  // The output must be read during the writing: once its output pipe filled, `cat` would stop
  // taking input and the loop below could not finish.
  std::thread reader([&] {
    std::string back;
    std::uint8_t buf[65536];
    for (;;) {
      auto n = child->stdout_pipe().read_some(buf);
      if (!n || *n == 0) break;
      back.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(back, std::string(data.begin(), data.end()));
  });
  std::size_t done = *first;
  while (done < data.size()) {
    auto n = child->stdin_pipe().write_within(std::span(data).subspan(done), std::chrono::milliseconds(50));
    if (!n) {
      // Not an ASSERT, which would return with the thread still joinable and so terminate the
      // program.
      ADD_FAILURE() << n.error().to_string();
      break;
    }
    done += *n;
  }
  // This must precede the join: the reader stops when `cat` closes its output, and `cat` does that
  // after its input ends.
  child->stdin_pipe().close();
  reader.join();
  EXPECT_TRUE(child->wait().success());
}

TEST(Pipe, MovingKeepsWhatWasReadAhead) {
  // One read takes all three lines; the two not yet returned wait in the pipe's buffer.
  struct Case {
    const char* how;
    std::function<std::string(ChildProcess&)> rest_after_move;
  };
  auto drain = [](Pipe& p) {
    std::string got;
    while (auto line = p.read_line()) {
      if (!*line) break;
      got += **line + "|";
    }
    return got;
  };
  const Case cases[] = {
      {"move construction",
       [&](ChildProcess& c) {
         Pipe moved(std::move(c.stdout_pipe()));
         return drain(moved);
       }},
      {"move assignment",
       [&](ChildProcess& c) {
         Pipe moved;
         moved = std::move(c.stdout_pipe());
         return drain(moved);
       }},
      {"moving the child",
       [&](ChildProcess& c) {
         ChildProcess moved(std::move(c));
         return drain(moved.stdout_pipe());
       }},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.pipe_stdout = true;
    auto child = spawn({"printf", {"one\\ntwo\\nthree\\n"}}, o);
    ASSERT_TRUE(child);
    // Waiting before reading works because the 14 bytes fit in the pipe, so printf never blocks on
    // them.
    ASSERT_TRUE(child->wait().success());  // everything is in the pipe before the first read
    EXPECT_EQ(child->stdout_pipe().read_line()->value(), "one");
    EXPECT_EQ(c.rest_after_move(*child), "two|three|") << c.how;
  }
}

TEST(Spawn, KillEndsTheChildAndWaitForTimesOut) {
  auto child = spawn({"sleep", {"30"}});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_for(20ms));
  child->kill();
  auto s = child->wait();
  EXPECT_EQ(s.signal, 9);
  EXPECT_EQ(s.to_string(), "signal: 9 (SIGKILL)");
}

TEST(Spawn, ObserverSeesTiedChildrenOnly) {
  std::vector<int> seen;
  set_spawn_observer([&](int pid) { seen.push_back(pid); });
  auto tied = run_collect({"true", {}}, 10s);
  auto untied = run_collect({"true", {}}, 10s, false);
  // Cleared before the assertion, which may return early, because the observer refers to the local
  // `seen`.
  set_spawn_observer(nullptr);
  ASSERT_TRUE(tied && untied);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ProcessImageName, NamesRunningProcessesOnly) {
  auto child = spawn({"sleep", {"30"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(process_image_name(static_cast<std::uint32_t>(child->pid())), "sleep");
  EXPECT_EQ(process_image_name(0), std::nullopt);
  // Above the range of a signed 32-bit pid: a plain cast would turn it into -294967296.
  EXPECT_EQ(process_image_name(4000000000u), std::nullopt);
  auto table = make_system_process_table();
  bool listed = false;
  for (const auto& p : table->list_processes()) listed |= p.pid == static_cast<std::uint32_t>(child->pid());
  EXPECT_TRUE(listed);
}

// The table as detection reads it: a removed executable by its own name, a kernel thread (no
// executable to read) by its short command name, every entry with a name.
TEST(ProcessImageName, NamesRemovedExecutablesAndKernelThreads) {
  testing::TempDir dir;
  const auto copy = dir.path() / "meeting-app";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto child = spawn({copy.string(), {"30"}});
  ASSERT_TRUE(child);
  // The process keeps running from the unlinked file, but Linux now adds " (deleted)" to its
  // executable link, which must not show in the name.
  std::filesystem::remove(copy);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_EQ(process_image_name(pid), "meeting-app");
  // kthreadd is process 2 wherever /proc shows the kernel's threads.
  if (std::filesystem::exists("/proc/2/comm")) {
    EXPECT_EQ(process_image_name(2), "kthreadd");
  }
  auto listed = make_system_process_table()->list_processes();
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const ProcessEntry& p) { return p.pid == pid && p.name == "meeting-app"; }));
  EXPECT_TRUE(std::none_of(listed.begin(), listed.end(), [](const ProcessEntry& p) { return p.name.empty(); }));
}

}  // namespace
}  // namespace kivo::platform
