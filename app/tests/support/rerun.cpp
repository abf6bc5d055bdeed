/*
 * Starts the test program again as a child with a filter for one test, then turns the child's
 * output and exit status into the result of the calling test. The calling test must look at its
 * variable before it calls in here, or the copy would start a further copy.
 */
#include "support/rerun.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "support/test_support.h"

namespace kivo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The copy's own verdict: skipped, or passed as the one test it ran.
void pass_on(const std::expected<platform::Output, IoError>& run) {
  ASSERT_TRUE(run) << run.error().to_string();
  const std::string output = run->stdout_data + run->stderr_data;
  // Checked before the pass line, because a skipped test is not counted there.
  if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
  EXPECT_TRUE(run->status.success()) << output;
  // A filter that matches nothing also exits with success, so the count of one is needed as well.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace

void run_on_a_small_disk(const std::string& test, const char* size, const char* variable) {
  TempDir mount_point;
  const std::string mount = std::string("mount -t tmpfs -o size=") + size + " kivo-small-disk \"$1\"";
  // Tries the mount alone first, so a system that forbids it leads to a skip and not a failure.
  // This mount goes away with the probe's namespace.
  auto probe = platform::run_collect({"unshare", {"-rm", "sh", "-c", mount, "sh", mount_point.path().string()}}, 30s);
  if (!probe || !probe->status.success()) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root, or user namespaces for others): "
                 << (probe ? probe->stderr_data : probe.error().to_string());
  }
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  // In the script $1 is the mount point and $2 the test program, passed as arguments so the shell
  // does not parse the paths. The size, variable and filter are pasted in as they are and must be
  // plain words.
  const std::string body = mount + " && exec env " + variable + "=\"$1\" \"$2\" --gtest_filter=" + test;
  pass_on(platform::run_collect(
      {"unshare", {"-rm", "sh", "-c", body, "sh", mount_point.path().string(), self->string()}}, 280s));
}

void run_again_under(const std::vector<std::string>& wrapper, const std::string& test, const char* variable,
                     const std::string& value) {
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  // env reads the assignment first and runs the rest: `env V=1 tracer self --gtest_filter=A.B`.
  std::vector<std::string> args = {std::string(variable) + "=" + value};
  args.insert(args.end(), wrapper.begin(), wrapper.end());
  args.push_back(self->string());
  args.push_back("--gtest_filter=" + test);
  pass_on(platform::run_collect({"env", args}, 280s));
}

}  // namespace kivo::testing
