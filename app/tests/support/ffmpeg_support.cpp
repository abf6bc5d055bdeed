/*
 * Builds argument lists for ffmpeg and ffprobe, runs them as child processes with a time limit,
 * and turns their output or failure into plain return values.
 */
#include "support/ffmpeg_support.h"

#include <chrono>

#include "platform/process.h"

namespace kivo::testing {

bool generate_audio(const std::string& source, double seconds, const std::filesystem::path& out,
                    const std::vector<std::string>& output_args) {
  // The length stands after the input, so it limits the output: a lavfi source may have no end of
  // its own.
  std::vector<std::string> args = {"-hide_banner", "-f", "lavfi", "-i", source, "-t", std::to_string(seconds)};
  args.insert(args.end(), output_args.begin(), output_args.end());
  args.insert(args.end(), {"-y", out.string()});
  auto r = platform::run_collect({"ffmpeg", args, std::nullopt}, std::chrono::seconds(120));
  return r && r->status.success();
}

std::string probe_audio_stream(const std::filesystem::path& file) {
  auto r = platform::run_collect(
      {"ffprobe",
       {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
        "default=noprint_wrappers=1", file.string()},
       std::nullopt},
      std::chrono::seconds(60));
  // When ffprobe could not be run, the error's text is returned, so a failed comparison in a test
  // shows the reason. The exit status is not looked at.
  return r ? r->stdout_data : r.error().to_string();
}

double probe_duration(const std::filesystem::path& file) {
  auto out = platform::run_collect(
      {"ffprobe",
       {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
       std::nullopt},
      std::chrono::seconds(30));
  if (!out || !out->status.success()) return -1;
  try {
    // The options leave a bare number such as "2.000000"; text without a number makes stod throw,
    // which gives -1.
    return std::stod(out->stdout_data);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace kivo::testing
