// Stands in for the application in the kill-on-exit test: ties a helper that starts a process
// of its own, reports the helper's process group on standard output, then waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "child_job.h"

int main() {
  kivo::install_helper_job();
  kivo::platform::Command command{"sh", {"-c", "sleep 600 & sleep 600"}, std::nullopt};
  auto child = kivo::platform::spawn(command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().to_string().c_str());
    return 1;
  }
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
