#pragma once
// Turns a track at its device format into 16 kHz mono for the live engine: the channels are
// averaged, and any rate but 16 kHz goes through an FFT resampler whose delay is skipped, so the
// output lines up with the input sample for sample.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kivo::live {

inline constexpr std::size_t kResamplerChunkFrames = 960;

// A synchronous FFT resampler of one channel: input in blocks of `input_block` frames, each
// giving `output_block` frames, overlap-added. The low-pass filter is centred in the block, so
// the output lags by half an output block.
class FftResampler {
 public:
  FftResampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk_frames);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  std::size_t input_block() const { return in_block_; }
  std::size_t output_block() const { return out_block_; }
  std::size_t output_delay() const { return out_block_ / 2; }
  std::size_t max_output_frames() const { return max_out_; }

  // Consumes exactly chunk_frames frames; writes what it completes to `out` (room for
  // max_output_frames) and returns that count.
  std::expected<std::size_t, std::string> process(std::span<const float> chunk, std::span<float> out);

 private:
  struct Fft;
  std::size_t chunk_;
  std::size_t in_block_;
  std::size_t out_block_;
  std::size_t max_out_;
  std::vector<float> pending_;  // input not yet making a whole block
  std::vector<float> overlap_;  // tail of the last block, added to the next
  std::unique_ptr<Fft> fft_;
};

class LiveConverter {
 public:
  // "invalid stream format: {rate} Hz, {ch} ch" when the rate or the channel count is 0.
  static std::expected<LiveConverter, std::string> create(std::uint32_t rate, std::uint16_t channels);
  LiveConverter(LiveConverter&&) noexcept;
  LiveConverter& operator=(LiveConverter&&) noexcept;
  ~LiveConverter();

  // Appends the 16 kHz mono result of interleaved samples to `out`; a trailing partial frame is
  // ignored.
  std::expected<void, std::string> push(std::span<const float> samples, std::vector<float>& out);
  // At the end of the track: brings the total output to the length the total input stands for.
  std::expected<void, std::string> flush(std::vector<float>& out);

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  const FftResampler* resampler() const { return resampler_.get(); }
  std::uint64_t frames_in() const { return frames_in_; }
  std::uint64_t frames_out() const { return frames_out_; }

 private:
  LiveConverter(std::uint32_t rate, std::uint16_t channels);
  std::expected<void, std::string> process(std::vector<float>& out);

  std::uint32_t rate_;
  std::uint16_t channels_;
  std::unique_ptr<FftResampler> resampler_;
  std::vector<float> input_;
  std::size_t consumed_ = 0;
  std::vector<float> scratch_;
  std::size_t skip_ = 0;
  std::uint64_t frames_in_ = 0;
  std::uint64_t frames_out_ = 0;
};

}  // namespace kivo::live
