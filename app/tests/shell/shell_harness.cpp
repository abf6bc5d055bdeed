// The application's run path with a test page and a command double, for the tests that drive
// the program from outside (tray over D-Bus, quit, a second start).
//
//   kivo_shell_harness [--record] [--detection-off]
// Prints "probe <json>" for every "probe" call of the page and "recording <folder>" once a
// recording started with --record runs. With --detection-off, once the page has loaded, the
// settings command turns "Detect meetings" off and "detection off" is printed.
#include <brotli/encode.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "app.h"
#include "commands/settings.h"
#include "shell/gtk/run.h"

namespace {

using namespace kivo;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Kivo</title></head><body>
<script>
  const probe = (event, payload) => __KIVO__.invoke("probe", {event, payload: payload === undefined ? null : payload});
  __KIVO__.listen("tray-toggle-record", (p) => probe("tray-toggle-record", p));
  probe("loaded");
</script></body></html>)";

std::vector<std::uint8_t> squeeze(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

void say(const std::string& line) {
  static std::mutex m;
  std::lock_guard g(m);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  bool record = false;
  bool detection_off = false;
  shell::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--record") {
      record = true;
    } else if (a == "--detection-off") {
      detection_off = true;
    } else {
      options.args.push_back(a);
    }
  }
  static const auto page = squeeze(kPage);
  static const shell::AssetRow rows[] = {{"/index.html", page}};
  options.table = rows;
  options.quit_wait = std::chrono::seconds(20);
  options.commands = [record, detection_off](std::shared_ptr<AppState> state,
                                             std::shared_ptr<AppHandle> app) -> shell::CommandHandler {
    if (record) {
      RecordingRequest req;
      req.storage_root = state->settings.copy().storage_dir;
      if (auto started = state->recorder->begin_recording(req); started) {
        say("recording " + state->recorder->current_recording_dir_name().value_or("?"));
      } else {
        say("not recording: " + started.error().to_string());
      }
    }
    return [state, app, detection_off](std::string_view name, std::string_view args, commands::Responder respond) {
      if (name == "probe") {
        say("probe " + std::string(args));
        if (detection_off && args.find("\"loaded\"") != std::string_view::npos) {
          AppConfig config = state->settings.copy();
          config.detection_enabled = false;
          auto saved = commands::update_config(state, app, config);
          say(saved ? std::string("detection off") : "detection not changed: " + saved.error());
        }
        respond(std::string("null"));
        return true;
      }
      if (name == "stop_recording") {  // the recorder's stop, as the command makes it
        auto stopped = state->recorder->end_recording(app);
        if (stopped) {
          respond(std::string("\"") + stopped->folder.string() + "\"");
        } else {
          respond(std::unexpected(stopped.error().to_string()));
        }
        return true;
      }
      return false;
    };
  };
  return shell::run(std::move(options));
}
