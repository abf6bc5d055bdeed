/*
 * Loads a whole sound file through libsndfile into one struct, so a test can compare format,
 * length and sample values without touching the library's handle.
 */
#pragma once
// Reads a WAV work file back for the capture tests.
#include <sndfile.h>

#include <filesystem>
#include <vector>

namespace kivo::audio::testing {

struct Wav {
  bool ok = false;
  int format = 0;
  int rate = 0;
  int channels = 0;
  std::size_t frames = 0;
  std::vector<float> samples;
};

inline Wav read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  Wav w{true, info.format, info.samplerate, info.channels, static_cast<std::size_t>(info.frames), {}};
  // Channels are interleaved: 48000 stereo frames need room for 96000 values.
  w.samples.resize(w.frames * static_cast<std::size_t>(info.channels));
  sf_read_float(f, w.samples.data(), static_cast<sf_count_t>(w.samples.size()));
  sf_close(f);
  return w;
}

}  // namespace kivo::audio::testing
