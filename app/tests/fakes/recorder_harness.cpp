// Stands in for the application in the crash test: starts a real recording into the storage
// folder given, says where it records, then waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/devices.h"
#include "recorder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recorder_harness STORAGE_ROOT\n");
    return 2;
  }
  kivo::RecorderEnvironment env;
  env.devices = kivo::platform::system_devices();
  auto recorder = kivo::new_recorder(std::move(env));
  kivo::RecordingRequest request;
  request.storage_root = argv[1];
  request.detected_app = "Crash Test";
  if (auto r = recorder->begin_recording(request); !r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  std::printf("recording %s\n", recorder->current_recording_dir_name()->c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
