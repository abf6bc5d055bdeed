#pragma once
// Ties helper programs (ffmpeg, whisper-cli, the diarisation server, the live engine) to the
// application's life, so that none of them outlives it. Every function here may be called from
// any thread.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/helper_job.h"
#include "platform/process.h"
#include "util/io_error.h"

namespace kivo {

using HelperJobFactory = std::function<std::expected<std::unique_ptr<platform::HelperJob>, platform::HelperJobError>()>;

// Makes the job, logging a warning and giving nothing when that fails.
std::unique_ptr<platform::HelperJob> create_child_job(const HelperJobFactory& factory);

// The job is made at the first tie, exactly once even when threads arrive together, and never
// made again: after a failure every helper runs untied, without further warnings.
class ChildJob {
 public:
  explicit ChildJob(HelperJobFactory factory) : factory_(std::move(factory)) {}
  ChildJob(const ChildJob&) = delete;
  ChildJob& operator=(const ChildJob&) = delete;

  // Failures are only logged; the child keeps running untied. The first call makes the job
  // (forking the watchdog) while later callers wait for it; after that a tie is one short write.
  void tie(int pid);

 private:
  platform::HelperJob* job();

  HelperJobFactory factory_;
  std::once_flag once_;
  std::unique_ptr<platform::HelperJob> job_;
};

// The process-wide job; it is never closed, so the system closes it when we end.
ChildJob& helper_job();

// Puts an already started child into the process-wide job.
void tie_to_helper_job(int pid);

// Makes every spawn that asks for it (SpawnOptions::tie_to_helper_job) tie its child before the
// child runs its program. Done already when the program loads, so the order of calls does not
// matter; safe to call any number of times.
void install_helper_job();

// Nothing a helper does here should take longer than this; a hung helper is ended after it.
inline constexpr std::chrono::milliseconds kHelperTimeLimit = std::chrono::hours(2);

// Runs the command to its end: standard input from the null device, standard output and
// standard error read together in full, the child tied to the job. The exit status is handed
// back unjudged; the error is the start error, or TimedOut when `limit` passes first. Blocks the
// calling thread for the whole run: never call it on the GTK main thread.
std::expected<platform::Output, IoError> output_tied(const platform::Command& command,
                                                     std::chrono::milliseconds limit = kHelperTimeLimit);

}  // namespace kivo
