#pragma once
// The error of audio work: capture from a device, and every conversion ffmpeg does for us.
#include <string>
#include <utility>

namespace kivo::audio {

struct AudioError {
  enum class Kind {
    NoDevice,       // "No audio device found: {0}"
    CaptureFailed,  // "Capture failed: {0}"
    Io,             // "IO error: {0}"
  };

  Kind kind = Kind::CaptureFailed;
  std::string detail;

  static AudioError no_device(std::string detail) { return {Kind::NoDevice, std::move(detail)}; }
  static AudioError capture_failed(std::string detail) { return {Kind::CaptureFailed, std::move(detail)}; }
  static AudioError io(std::string detail) { return {Kind::Io, std::move(detail)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::NoDevice:
        return "No audio device found: " + detail;
      case Kind::CaptureFailed:
        return "Capture failed: " + detail;
      case Kind::Io:
        return "IO error: " + detail;
    }
    return detail;
  }

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace kivo::audio
