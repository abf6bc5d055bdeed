#pragma once
// Sound made and inspected by the real ffmpeg, for tests of the audio work.
#include <filesystem>
#include <string>
#include <vector>

#include "audio/ffmpeg.h"

namespace kivo::testing {

// Debian's own ffmpeg, named as the application would be handed it.
inline audio::FfmpegEnv system_ffmpeg() {
  return {[] { return std::filesystem::path("/usr/bin/ffmpeg"); }};
}

// Writes `seconds` of a lavfi source ("sine=frequency=440:sample_rate=48000") to `out`, with
// the extra output arguments given (a codec, channels); false when ffmpeg fails.
bool generate_audio(const std::string& source, double seconds, const std::filesystem::path& out,
                    const std::vector<std::string>& output_args = {});

// ffprobe's facts of the first audio stream: "codec_name=aac\nsample_rate=48000\nchannels=2\n".
std::string probe_audio_stream(const std::filesystem::path& file);

// ffprobe's length of a media file in seconds; -1 when it cannot tell.
double probe_duration(const std::filesystem::path& file);

}  // namespace kivo::testing
