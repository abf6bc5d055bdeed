#include "audio/ffmpeg.h"

#include <cstdlib>

#include "platform/process.h"

namespace kivo::audio {

namespace fs = std::filesystem;

fs::path ffmpeg_path() {
  if (const char* env = std::getenv("KIVO_FFMPEG")) return fs::path(env);
  if (auto exe = platform::current_executable()) {
    fs::path dir = exe->has_parent_path() ? exe->parent_path() : fs::path(".");
    fs::path beside = dir / "ffmpeg";
    std::error_code ec;
    if (fs::exists(beside, ec)) return beside;
  }
  return fs::path("ffmpeg");
}

}  // namespace kivo::audio
