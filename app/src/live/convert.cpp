/*
 * Mixes interleaved channels down to mono and, where the rate differs from the live one, resamples
 * block by block with two FFTs of different sizes joined at the spectrum. push mixes into input_,
 * process hands that to the resampler in chunks and cuts the filter's delay off the front, and
 * flush pads with silence to reach the final length. Leftovers wait in two places: input_ keeps
 * less than a chunk, pending_ less than a block.
 */
#include "live/convert.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>

#include "live/feeder.h"

namespace kivo::live {

namespace {

// FFTW's planner is not thread-safe; the two live workers may build converters at once.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

struct FloatsFree {
  void operator()(float* p) const { fftwf_free(p); }
};
struct ComplexFree {
  void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
using Floats = std::unique_ptr<float[], FloatsFree>;
using Complexes = std::unique_ptr<fftwf_complex[], ComplexFree>;

Floats alloc_floats(std::size_t n) {
  Floats p(fftwf_alloc_real(n));
  std::fill_n(p.get(), n, 0.0f);
  return p;
}
Complexes alloc_complex(std::size_t n) {
  Complexes p(fftwf_alloc_complex(n));
  for (std::size_t i = 0; i < n; ++i) p[i][0] = p[i][1] = 0.0f;
  return p;
}

struct Plan {
  fftwf_plan plan = nullptr;
  Plan() = default;
  explicit Plan(fftwf_plan p) : plan(p) {}
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  // Destroying a plan also touches the planner's shared state, so it takes the same lock; a thread
  // already holding it must not get here.
  ~Plan() {
    if (plan) {
      std::lock_guard g(planner_mutex());
      fftwf_destroy_plan(plan);
    }
  }
};

}  // namespace

// The plans keep raw pointers to the four buffers, so no buffer may be replaced once they exist.
// Declared last, the plans are destroyed first.
struct FftResampler::Fft {
  std::size_t n_in = 0;   // forward size: twice the input block
  std::size_t n_out = 0;  // inverse size: twice the output block
  Floats time_in;
  Complexes spec_in;
  Complexes spec_out;
  Floats time_out;
  std::vector<std::complex<float>> filter;  // spectrum of the low-pass, scaled for the inverse
  Plan forward;
  Plan inverse;
};

FftResampler::FftResampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk_frames)
    : chunk_(chunk_frames) {
  // A block must be a whole number of samples at both rates, so it is a multiple of the reduced
  // ratio, rounded up to hold at least one chunk. From 48000 to 16000 with 960 frames: g is 16000,
  // p is 3, 320 periods, 960 in and 320 out. From 44100: p is 441, 3 periods, 1323 in and 480 out,
  // so some chunks complete no block.
  const std::uint64_t g = std::gcd<std::uint64_t>(from_rate, to_rate);
  const std::uint64_t p = from_rate / g;
  const std::uint64_t periods = (chunk_frames + p - 1) / p;
  in_block_ = periods * p;
  out_block_ = periods * (to_rate / g);
  max_out_ = ((chunk_frames + in_block_ - 1) / in_block_) * out_block_;
  overlap_.assign(out_block_, 0.0f);

  fft_ = std::make_unique<Fft>();
  Fft& f = *fft_;
  // Twice the block holds the whole convolution: in_block_ samples with in_block_ + 1 taps give 2
  // * in_block_ results, so nothing wraps round to the start.
  f.n_in = 2 * in_block_;
  f.n_out = 2 * out_block_;
  f.time_in = alloc_floats(f.n_in);
  f.spec_in = alloc_complex(f.n_in / 2 + 1);
  f.spec_out = alloc_complex(f.n_out / 2 + 1);
  f.time_out = alloc_floats(f.n_out);

  // Windowed-sinc low-pass just below the lower Nyquist frequency, in_block + 1 taps centred at
  // in_block / 2 so that the delay is exactly half a block at either rate.
  const double cutoff = 0.5 * 0.95 * std::min(from_rate, to_rate) / static_cast<double>(from_rate);
  const double centre = static_cast<double>(in_block_) / 2.0;
  const double two_pi = 2.0 * std::numbers::pi;
  std::vector<double> taps(in_block_ + 1);
  double sum = 0.0;
  for (std::size_t n = 0; n <= in_block_; ++n) {
    const double x = static_cast<double>(n) - centre;
    const double arg = 2.0 * cutoff * x;
    const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    const double phase = static_cast<double>(n) / static_cast<double>(in_block_);
    const double window = 0.42 - 0.5 * std::cos(two_pi * phase) + 0.08 * std::cos(2.0 * two_pi * phase);
    taps[n] = 2.0 * cutoff * sinc * window;
    sum += taps[n];
  }

  std::lock_guard g2(planner_mutex());
  f.forward.plan = fftwf_plan_dft_r2c_1d(static_cast<int>(f.n_in), f.time_in.get(), f.spec_in.get(), FFTW_ESTIMATE);
  f.inverse.plan = fftwf_plan_dft_c2r_1d(static_cast<int>(f.n_out), f.spec_out.get(), f.time_out.get(), FFTW_ESTIMATE);
  for (std::size_t n = 0; n <= in_block_; ++n) f.time_in[n] = static_cast<float>(taps[n] / sum);
  fftwf_execute(f.forward.plan);
  // FFTW does not normalise: a constant 1 gives n_in in bin 0, which the inverse puts into every
  // sample. Hence the forward size here, not n_out.
  const float scale = 1.0f / static_cast<float>(f.n_in);
  f.filter.resize(f.n_in / 2 + 1);
  for (std::size_t k = 0; k < f.filter.size(); ++k) {
    f.filter[k] = std::complex<float>(f.spec_in[k][0], f.spec_in[k][1]) * scale;
  }
  std::fill_n(f.time_in.get(), f.n_in, 0.0f);
}

FftResampler::~FftResampler() = default;

std::expected<std::size_t, std::string> FftResampler::process(std::span<const float> chunk, std::span<float> out) {
  if (chunk.size() != chunk_) {
    return std::unexpected(fmt::format("expected {} frames, got {}", chunk_, chunk.size()));
  }
  if (out.size() < max_out_) return std::unexpected(fmt::format("output room {} below {}", out.size(), max_out_));
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  Fft& f = *fft_;
  // Going down in rate, this cuts what the output cannot hold; going up, the bins beyond the
  // input's are zero. Each block writes all of spec_out again because the inverse transform
  // overwrites its input.
  const std::size_t bins = std::min(in_block_, out_block_);
  std::size_t written = 0;
  std::size_t pos = 0;
  while (pending_.size() - pos >= in_block_) {
    std::copy_n(pending_.data() + pos, in_block_, f.time_in.get());
    std::fill(f.time_in.get() + in_block_, f.time_in.get() + f.n_in, 0.0f);
    fftwf_execute(f.forward.plan);
    for (std::size_t k = 0; k <= out_block_; ++k) {
      if (k < bins) {
        const auto y = std::complex<float>(f.spec_in[k][0], f.spec_in[k][1]) * f.filter[k];
        f.spec_out[k][0] = y.real();
        f.spec_out[k][1] = y.imag();
      } else {
        f.spec_out[k][0] = f.spec_out[k][1] = 0.0f;
      }
    }
    fftwf_execute(f.inverse.plan);
    for (std::size_t i = 0; i < out_block_; ++i) {
      out[written + i] = f.time_out[i] + overlap_[i];
      overlap_[i] = f.time_out[out_block_ + i];
    }
    written += out_block_;
    pos += in_block_;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return written;
}

LiveConverter::LiveConverter(std::uint32_t rate, std::uint16_t channels) : rate_(rate), channels_(channels) {
  if (rate != kLiveRate) {
    resampler_ = std::make_unique<FftResampler>(rate, kLiveRate, kResamplerChunkFrames);
    scratch_.assign(resampler_->max_output_frames(), 0.0f);
    skip_ = resampler_->output_delay();
  }
}

LiveConverter::LiveConverter(LiveConverter&&) noexcept = default;
LiveConverter& LiveConverter::operator=(LiveConverter&&) noexcept = default;
LiveConverter::~LiveConverter() = default;

// Both zeros must be refused before construction: push divides by the channel count, flush by the
// rate.
std::expected<LiveConverter, std::string> LiveConverter::create(std::uint32_t rate, std::uint16_t channels) {
  if (rate == 0 || channels == 0)
    return std::unexpected(fmt::format("invalid stream format: {} Hz, {} ch", rate, channels));
  return LiveConverter(rate, channels);
}

std::expected<void, std::string> LiveConverter::push(std::span<const float> samples, std::vector<float>& out) {
  const std::size_t frames = samples.size() / channels_;
  std::vector<float>& target = resampler_ ? input_ : out;
  target.reserve(target.size() + frames);
  const float count = static_cast<float>(channels_);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* frame = samples.data() + i * channels_;
    float sum = 0.0f;
    for (std::uint16_t c = 0; c < channels_; ++c) sum += frame[c];
    target.push_back(sum / count);
  }
  if (!resampler_) return {};
  frames_in_ += frames;
  return process(out);
}

// consumed_ outlives a failed call, so chunks already converted are not fed to the resampler
// again.
std::expected<void, std::string> LiveConverter::process(std::vector<float>& out) {
  while (input_.size() - consumed_ >= kResamplerChunkFrames) {
    auto k = resampler_->process(std::span<const float>(input_.data() + consumed_, kResamplerChunkFrames), scratch_);
    if (!k) return std::unexpected("resample: " + k.error());
    consumed_ += kResamplerChunkFrames;
    // At 48000 Hz skip_ starts at 160: the first chunk gives 320 frames, 160 dropped and 160
    // appended; later chunks pass whole.
    const std::size_t dropped = std::min(*k, skip_);
    skip_ -= dropped;
    out.insert(out.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(dropped),
               scratch_.begin() + static_cast<std::ptrdiff_t>(*k));
    frames_out_ += *k - dropped;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
  return {};
}

// Silence pushes out the audio still held back by the delay and the partial chunk, then the
// surplus is cut. At 48000 Hz, 1000 frames in stand for 333 out; push gave 160, one padded chunk
// adds 320, and 147 of the 480 are removed. Without a resampler nothing is held back.
std::expected<void, std::string> LiveConverter::flush(std::vector<float>& out) {
  if (!resampler_) return {};
  const double exact = static_cast<double>(frames_in_) * (static_cast<double>(kLiveRate) / rate_);
  const double rounded = std::round(exact);
  // Converting a double of 2^64 or more to this type is undefined, so it is capped first.
  const std::uint64_t target = rounded >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(rounded);
  const std::size_t start_len = out.size();
  for (int i = 0; i < 64 && frames_out_ < target; ++i) {
    input_.insert(input_.end(), kResamplerChunkFrames, 0.0f);
    if (auto r = process(out); !r) return r;
  }
  if (frames_out_ > target) {
    // Only frames appended by this flush may be cut; earlier content of out stays.
    const std::size_t excess = std::min<std::uint64_t>(frames_out_ - target, out.size() - start_len);
    out.resize(out.size() - excess);
  }
  frames_out_ = target;
  input_.clear();
  consumed_ = 0;
  return {};
}

}  // namespace kivo::live
