// Stands in for the application in the crash tests: starts a real recording into the storage
// folder given, says where it records, then waits to be killed. With a stop time it stops the
// recording after that many milliseconds, says "stopped" as soon as the stop has returned and
// "stopping" once the captures have ended, and waits to be killed while the tracks are encoded
// (with the ffmpeg given, so a test can make the encoding slow). With --screen the recording
// has video of the screen; with --mic the microphone track records that device by its id.
//   recorder_harness [--screen] [--mic ID] STORAGE_ROOT [STOP_AFTER_MS [FFMPEG]]
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "platform/devices.h"
#include "recorder.h"

int main(int argc, char** argv) {
  const bool screen = argc > 1 && std::string(argv[1]) == "--screen";
  if (screen) {
    --argc;
    ++argv;
  }
  std::optional<std::string> mic;
  if (argc > 2 && std::string(argv[1]) == "--mic") {
    mic = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: recorder_harness [--screen] [--mic ID] STORAGE_ROOT [STOP_AFTER_MS [FFMPEG]]\n");
    return 2;
  }
  kivo::RecorderEnvironment env;
  env.devices = kivo::platform::system_devices();
  if (argc == 4) env.ffmpeg.program = [ffmpeg = std::filesystem::path(argv[3])] { return ffmpeg; };
  auto recorder = kivo::new_recorder(std::move(env));
  kivo::RecordingRequest request;
  request.storage_root = argv[1];
  request.detected_app = "Crash Test";
  request.screen_recording = screen;
  request.mic_device_id = mic;
  if (auto r = recorder->begin_recording(request); !r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    return 1;
  }
  std::printf("recording %s\n", recorder->current_recording_dir_name()->c_str());
  std::fflush(stdout);
  if (argc >= 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
    if (auto r = recorder->end_recording(nullptr); !r) {
      std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
      return 1;
    }
    std::printf("stopped\n");
    std::fflush(stdout);
    recorder->wait_for_captures_stopped(std::chrono::seconds(30));
    std::printf("stopping\n");
    std::fflush(stdout);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
