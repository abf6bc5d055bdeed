/*
 * Serialises samples into frames and plays such bytes back through the ByteSource interface, so a
 * test can feed the reader from memory. A frame is five header bytes, then four bytes per sample;
 * the count is in samples, not bytes.
 */
#pragma once
// Builds the engine's standard-input bytes: frames of stream index, little-endian count and floats.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "protocol.h"

namespace kivo::live_engine::testing {

inline void append_frame_header(std::string& bytes, std::uint8_t stream, std::uint32_t n) {
  bytes += static_cast<char>(stream);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xff);
}

inline void append_frame(std::string& bytes, std::uint8_t stream, std::span<const float> samples) {
  append_frame_header(bytes, stream, static_cast<std::uint32_t>(samples.size()));
  for (float s : samples) {
    std::uint32_t bits;
    // Copies the float's bit pattern, which the shifts then write low byte first on any host: 1.0f
    // becomes 00 00 80 3f.
    std::memcpy(&bits, &s, 4);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xff);
  }
}

// Frames a whole signal the way the desktop does, 2560 samples at a time.
inline void append_signal(std::string& bytes, std::uint8_t stream, std::span<const float> samples) {
  // 6000 samples give frames of 2560, 2560 and 880; an empty signal gives none.
  for (std::size_t at = 0; at < samples.size(); at += 2560)
    append_frame(bytes, stream, samples.subspan(at, std::min<std::size_t>(2560, samples.size() - at)));
}

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  bool read_exact(std::span<std::byte> into) override {
    if (into.empty()) return true;
    // A short read uses up the remaining bytes and leaves the target untouched, so later non-empty
    // reads fail too.
    if (bytes_.size() - at_ < into.size()) {
      at_ = bytes_.size();
      return false;
    }
    std::memcpy(into.data(), bytes_.data() + at_, into.size());
    at_ += into.size();
    return true;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

}  // namespace kivo::live_engine::testing
