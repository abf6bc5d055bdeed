#include "child_job.h"

#include "util/log.h"

namespace kivo {

namespace {
constexpr const char* kTarget = "kivo_lib::child_job";
}

std::unique_ptr<platform::HelperJob> create_child_job(const HelperJobFactory& factory) {
  auto made = factory();
  if (made) return std::move(*made);
  const auto& err = made.error();
  if (err.stage == platform::HelperJobError::Stage::Create) {
    log::get(kTarget)->warn("Could not create helper job object: {}", err.error.to_string());
  } else {
    log::get(kTarget)->warn("Could not configure helper job object: {}", err.error.to_string());
  }
  return nullptr;
}

platform::HelperJob* ChildJob::job() {
  std::call_once(once_, [this] { job_ = create_child_job(factory_); });
  return job_.get();
}

void ChildJob::tie(int pid) {
  auto* j = job();
  if (!j) return;
  if (auto r = j->assign(pid); !r) {
    log::get(kTarget)->warn("Could not tie helper process {} to Kivo: {}", pid, r.error().to_string());
  }
}

ChildJob& helper_job() {
  // Deliberately never destroyed: closing the job would end every helper.
  static ChildJob* job = new ChildJob(platform::create_helper_job);
  return *job;
}

void tie_to_helper_job(int pid) { helper_job().tie(pid); }

void install_helper_job() {
  static std::once_flag once;
  std::call_once(once, [] { platform::set_spawn_observer([](int pid) { tie_to_helper_job(pid); }); });
}

namespace {
// Installed when the program loads, so that a helper started before anything else of the
// application (a transcription or a probe run first) is tied as well.
[[maybe_unused]] const bool installed_at_load = (install_helper_job(), true);
}  // namespace

std::expected<platform::Output, IoError> output_tied(const platform::Command& command,
                                                     std::chrono::milliseconds limit) {
  install_helper_job();
  return platform::run_collect(command, limit, /*tie_to_helper_job=*/true);
}

}  // namespace kivo
