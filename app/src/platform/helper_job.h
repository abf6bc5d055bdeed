#pragma once
// The group of helper processes that must end with the application however it ends (a crash,
// a kill, or a quit that does not wait for anything).
#include <expected>
#include <memory>
#include <string>

#include "platform/system_error.h"

namespace kivo::platform {

struct HelperJobError {
  enum class Stage {
    Create,     // the job could not be made at all
    Configure,  // it was made but could not be set to end its members
  };
  Stage stage = Stage::Create;
  SystemError error;
};

class HelperJob {
 public:
  virtual ~HelperJob() = default;
  // Adds a started child (the leader of its own process group) and everything it starts.
  virtual std::expected<void, SystemError> assign(int pid) = 0;
};

// On Linux a small watchdog process holds the groups of the assigned helpers and kills them
// all once the application's end of a pipe closes, which the kernel does when the
// application's process ends for any reason. Destroying the returned job closes that end too.
std::expected<std::unique_ptr<HelperJob>, HelperJobError> create_helper_job();

}  // namespace kivo::platform
