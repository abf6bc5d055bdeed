/*
 * Tests the tying of helper processes to the application at three levels. ChildJob is given a
 * factory by the test, which counts how often a job is made, and its warnings are read from a log
 * capture. The platform's own job is tried on live shell processes, and output_tied on small
 * programs whose output, exit code or time limit is checked. The process ids passed to ChildJob
 * are plain numbers that reach nothing but the test's own jobs.
 */
#include "child_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/log.h"

namespace kivo {
namespace {

using platform::HelperJobError;
using Stage = platform::HelperJobError::Stage;
constexpr const char* kTarget = "kivo_lib::child_job";

// Notes the ids it is given, or fails each time with one fixed errno. The list belongs to the
// test, because the job itself is handed over to ChildJob and can no longer be reached from here.
struct RecordingJob : platform::HelperJob {
  std::vector<int>* assigned;
  std::optional<int> fail_with;
  RecordingJob(std::vector<int>* a, std::optional<int> f) : assigned(a), fail_with(f) {}
  std::expected<void, platform::SystemError> assign(int pid) override {
    if (fail_with) return std::unexpected(platform::SystemError::from_errno(*fail_with));
    assigned->push_back(pid);
    return {};
  }
};

TEST(SystemError, RendersMessageAndHexCode) {
  EXPECT_EQ(platform::SystemError::from_errno(2).to_string(), "No such file or directory (0x00000002)");
  // The code is written in hexadecimal with eight digits, so 32 appears as 00000020.
  EXPECT_EQ(platform::SystemError::from_errno(32).to_string(), "Broken pipe (0x00000020)");
}

TEST(ChildJob, TiesEveryChildToTheOneJob) {
  std::vector<int> assigned;
  int made = 0;
  ChildJob job([&]() -> std::expected<std::unique_ptr<platform::HelperJob>, HelperJobError> {
    ++made;
    return std::make_unique<RecordingJob>(&assigned, std::nullopt);
  });
  log::Capture capture;
  job.tie(101);
  job.tie(102);
  // The job made for the first tie is kept and used for the second.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(assigned, (std::vector<int>{101, 102}));
  EXPECT_TRUE(capture.records().empty());
}

TEST(ChildJob, FailedCreationWarnsOnceAndNeverRetries) {
  struct Case {
    Stage stage;
    const char* text;
  };
  for (auto c : {Case{Stage::Create, "Could not create helper job object: Permission denied (0x0000000D)"},
                 Case{Stage::Configure, "Could not configure helper job object: Permission denied (0x0000000D)"}}) {
    int made = 0;
    ChildJob job([&]() -> std::expected<std::unique_ptr<platform::HelperJob>, HelperJobError> {
      ++made;
      return std::unexpected(HelperJobError{c.stage, platform::SystemError::from_errno(13)});
    });
    log::Capture capture;
    job.tie(7);
    job.tie(8);
    job.tie(9);
    // Three ties lead to one attempt and one warning: the failure is remembered, and later ties
    // pass without a word.
    EXPECT_EQ(made, 1);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].level, log::Level::warn);
    EXPECT_EQ(capture.records()[0].target, kTarget);
    EXPECT_EQ(capture.records()[0].message, c.text);
  }
}

TEST(ChildJob, FailedTieIsLoggedWithThePid) {
  std::vector<int> assigned;
  ChildJob job([&]() -> std::expected<std::unique_ptr<platform::HelperJob>, HelperJobError> {
    // Here the job is made but refuses each process. Unlike a failed creation, this is logged for
    // each tie, since each warning concerns another process.
    return std::make_unique<RecordingJob>(&assigned, 32);
  });
  log::Capture capture;
  job.tie(4242);
  job.tie(4243);
  EXPECT_EQ(
      capture.count(log::Level::warn, kTarget, "Could not tie helper process 4242 to Kivo: Broken pipe (0x00000020)"),
      1u);
  EXPECT_EQ(capture.count(log::Level::warn, kTarget, "Could not tie helper process 4243 to Kivo: "), 1u);
}

TEST(ChildJob, ThreadsArrivingTogetherMakeOneJob) {
  std::atomic<int> made = 0;
  std::vector<int> assigned;
  std::mutex m;
  // Several threads may be inside assign at once, and a vector does not allow that without a lock.
  struct LockedJob : platform::HelperJob {
    std::vector<int>* out;
    std::mutex* m;
    LockedJob(std::vector<int>* o, std::mutex* mm) : out(o), m(mm) {}
    std::expected<void, platform::SystemError> assign(int pid) override {
      std::lock_guard g(*m);
      out->push_back(pid);
      return {};
    }
  };
  ChildJob job([&]() -> std::expected<std::unique_ptr<platform::HelperJob>, HelperJobError> {
    ++made;
    // Holds the creation open for a while, so that other threads arrive while the job is still
    // being made. Without the pause the first thread could finish before the next one starts, and
    // the test would show little.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_unique<LockedJob>(&assigned, &m);
  });
  {
    // The threads join when this block ends, so all eight ties are done before the count and the
    // list are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&job, i] { job.tie(1000 + i); });
  }
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(assigned.size(), 8u);
}

TEST(HelperJob, ClosingTheJobEndsItsHelpersAndWhatTheyStarted) {
  auto job = platform::create_helper_job();
  ASSERT_TRUE(job) << job.error().error.to_string();
  platform::SpawnOptions untied;
  // Only the job made above may end this helper, so the usual tie is switched off.
  untied.tie_to_helper_job = false;
  untied.pipe_stdout = true;
  // The helper's own child holds the pipe too: the pipe ends only when both are gone.
  auto helper = platform::spawn({"sh", {"-c", "sleep 600 & echo started; sleep 600"}, std::nullopt}, untied);
  ASSERT_TRUE(helper);
  auto line = helper->stdout_pipe().read_line();
  // The shell prints this line after it has started the background sleep, so that child already
  // exists when the shell is assigned. The job has to reach it all the same.
  ASSERT_TRUE(line && *line);
  ASSERT_TRUE((*job)->assign(helper->pid()));
  // The arrow goes through the expected to the unique_ptr inside it, so this destroys the job
  // itself.
  job->reset();  // what the kernel does when the application ends
  auto status = helper->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 9);
  // The background sleep kept the write end of stdout; its end shows as the end of the pipe.
  auto rest = helper->stdout_pipe().read_line();
  // The read succeeds but yields no line, which means the end of the pipe. Had the background
  // sleep survived, its open end would keep this call waiting.
  ASSERT_TRUE(rest);
  EXPECT_FALSE(*rest);
}

TEST(OutputTied, CollectsBothStreamsAndHandsTheStatusBackUnjudged) {
  auto out = output_tied({"sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt});
  ASSERT_TRUE(out) << out.error().to_string();
  // A non-zero exit code is a result for the caller to judge, not an error of output_tied.
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->stdout_data, "out\n");
  EXPECT_EQ(out->stderr_data, "err\n");
}

TEST(OutputTied, DrainsTalkativeChildren) {
  // Far more than a pipe buffer on both streams at once.
  auto out = output_tied({"sh", {"-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"}, std::nullopt});
  // The child fills stdout before it touches stderr. A reader that first waited for the end of
  // stderr would leave the child blocked on a full stdout pipe, and neither would get any further.
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_data.size(), 1000000u);
  EXPECT_EQ(out->stderr_data.size(), 1000000u);
}

TEST(OutputTied, StartErrorIsReturnedAndNothingIsLogged) {
  log::Capture capture;
  auto out = output_tied({"kivo-no-such-program-anywhere", {}, std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "program not found");
  EXPECT_TRUE(capture.records().empty());
}

TEST(OutputTied, EndsAHungHelperAtTheLimit) {
  auto out = output_tied({"sleep", {"600"}, std::nullopt}, std::chrono::milliseconds(200));
  // The limit is 200 ms against a sleep of ten minutes; the call returns an error instead of
  // partial output.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::TimedOut);
}

}  // namespace
}  // namespace kivo
