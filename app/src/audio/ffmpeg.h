#pragma once
// Where ffmpeg is, and (with the conversions) how each audio conversion is spelled.
#include <filesystem>

namespace kivo::audio {

// KIVO_FFMPEG when set (used as it is), else "ffmpeg" beside our executable when it exists,
// else the bare name "ffmpeg" for a PATH look-up. Looked up afresh at every call.
std::filesystem::path ffmpeg_path();

}  // namespace kivo::audio
