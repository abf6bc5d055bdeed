// Stands in for the application in the kill-on-exit tests.
//   (no arguments)      starts a helper that starts a process of its own, reports the helper's
//                       process group on standard output, then waits to be killed. The tie is
//                       installed only after that start, as when transcription runs before
//                       anything else of the application has started a helper.
//   spawn-loop TOKEN    starts helpers ("linger TOKEN") from four threads in a loop, each ended
//                       and reaped right after its start; prints "ready" once the first one has
//                       started, and goes on until it is killed.
//   linger TOKEN        a helper that waits to be killed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "child_job.h"
#include "platform/process.h"

namespace {

[[noreturn]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

int start_and_report() {
  kivo::platform::Command command{"sh", {"-c", "sleep 600 & sleep 600"}, std::nullopt};
  auto child = kivo::platform::spawn(command);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().to_string().c_str());
    return 1;
  }
  kivo::install_helper_job();
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  wait_forever();
}

[[noreturn]] void spawn_loop(const char* token) {
  kivo::install_helper_job();
  const kivo::platform::Command helper{kivo::platform::current_executable().value(), {"linger", token}, std::nullopt};
  std::atomic<bool> announced = false;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto child = kivo::platform::spawn(helper);
        if (child && !announced.exchange(true)) {
          std::printf("ready\n");
          std::fflush(stdout);
        }
      }  // the child is killed and reaped here
    });
  }
  wait_forever();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "linger") wait_forever();
  if (argc == 3 && std::string_view(argv[1]) == "spawn-loop") spawn_loop(argv[2]);
  return start_and_report();
}
