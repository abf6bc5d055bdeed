#include "audio/buffer.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>

#include "platform/filesystem.h"
#include "util/log.h"

namespace kivo::audio {

namespace {
auto logger() { return log::get("kivo_lib::audio::buffer"); }
}  // namespace

std::size_t SampleRing::push(std::span<const float> batch) {
  std::size_t fits = std::min(batch.size(), queue.write_available());
  if (fits < batch.size()) fits -= fits % channels;
  const std::size_t queued = fits == 0 ? 0 : queue.push(batch.data(), fits);
  if (queued < batch.size()) dropped_total.fetch_add(batch.size() - queued, std::memory_order_relaxed);
  return queued;
}

std::size_t SampleRing::drain(std::vector<float>& out) {
  const std::size_t available = queue.read_available();
  if (available == 0) return 0;
  const std::size_t start = out.size();
  out.resize(start + available);
  const std::size_t taken = queue.pop(out.data() + start, available);
  out.resize(start + taken);
  return taken;
}

std::size_t recording_ring_capacity(std::uint32_t rate, std::uint16_t channels) {
  const std::size_t own = std::size_t{rate} * std::max<std::size_t>(channels, 1) * kRecordingRingSeconds;
  return std::max(own, kMinRecordingRingSamples);
}

RecordingRing new_recording_ring(std::uint32_t rate, std::uint16_t channels) {
  auto shared = std::make_shared<SampleRing>(recording_ring_capacity(rate, channels), channels);
  return RecordingRing{RecordingProducer(shared), RecordingConsumer(shared)};
}

std::size_t push_samples(RecordingProducer& producer, std::span<const float> batch,
                         std::chrono::steady_clock::time_point now) {
  const std::size_t queued = producer.ring_->push(batch);
  if (queued < batch.size()) {
    producer.unreported_ += batch.size() - queued;
    if (!producer.last_warning_ || now - *producer.last_warning_ >= kOverflowWarningInterval) {
      logger()->warn("Audio buffer overflow: dropped {} samples", producer.unreported_);
      producer.unreported_ = 0;
      producer.last_warning_ = now;
    }
  }
  return queued;
}

std::size_t drain_samples(RecordingConsumer& consumer, std::vector<float>& out) { return consumer.ring_->drain(out); }

std::vector<float> drain_samples(RecordingConsumer& consumer) {
  std::vector<float> out;
  drain_samples(consumer, out);
  return out;
}

struct WavWriter::Handle {
  SNDFILE* file = nullptr;
  std::uint16_t channels = 1;
  ~Handle() {
    if (file) sf_close(file);
  }
};

namespace {

IoError sndfile_error(SNDFILE* file, int saved_errno) {
  if (sf_error(file) == SF_ERR_SYSTEM && saved_errno != 0) return IoError::from_errno(saved_errno);
  return IoError::other(sf_strerror(file));
}

}  // namespace

WavWriter::WavWriter(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
WavWriter::WavWriter(WavWriter&&) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&&) noexcept = default;
WavWriter::~WavWriter() = default;

std::expected<WavWriter, IoError> WavWriter::create(const std::filesystem::path& path, std::uint32_t rate,
                                                    std::uint16_t channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
  // Made under a name of its own and put in place once its header is written: whoever finds
  // the file by its name finds a valid WAV file, even in the moment it is made.
  std::filesystem::path fresh = path;
  fresh.replace_filename("." + path.filename().string() + ".new");
  auto fd = platform::open_descriptor_for_writing(fresh);
  if (!fd) return std::unexpected(fd.error());
  errno = 0;
  SNDFILE* file = sf_open_fd(*fd, SFM_WRITE, &info, SF_TRUE);
  if (!file) return std::unexpected(sndfile_error(nullptr, errno));
  auto h = std::make_unique<Handle>();
  h->file = file;
  h->channels = channels;
  // Every header update writes the form the current length needs; both take the same room, so
  // the samples never move.
  sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  std::error_code renamed;
  std::filesystem::rename(fresh, path, renamed);
  if (renamed) {
    h.reset();
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    return std::unexpected(IoError::from_error_code(renamed));
  }
  return WavWriter(std::move(h));
}

std::expected<void, IoError> WavWriter::append(std::span<const float> samples) {
  if (!handle_ || !handle_->file) return std::unexpected(IoError::other("WAV file is closed"));
  if (samples.empty()) return {};
  // libsndfile writes whole frames; a partial trailing frame cannot occur from a capture thread.
  errno = 0;
  const auto count = static_cast<sf_count_t>(samples.size());
  if (sf_write_float(handle_->file, samples.data(), count) != count) {
    return std::unexpected(sndfile_error(handle_->file, errno));
  }
  // libsndfile hands every write straight to the system, so with the header brought up to date
  // the file survives the application ending at any moment. No fsync: a busy disk must not stall
  // the writer while the rings fill.
  sf_command(handle_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (sf_error(handle_->file) != SF_ERR_NO_ERROR) return std::unexpected(sndfile_error(handle_->file, errno));
  return {};
}

std::expected<double, IoError> wav_duration(const std::filesystem::path& path) {
  SF_INFO info{};
  auto fd = platform::open_regular_descriptor_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  errno = 0;
  SNDFILE* file = sf_open_fd(*fd, SFM_READ, &info, SF_TRUE);
  if (!file) return std::unexpected(sndfile_error(nullptr, errno));
  sf_close(file);
  if (info.samplerate <= 0) return std::unexpected(IoError::other("WAV file without a sample rate"));
  return static_cast<double>(info.frames) / info.samplerate;
}

std::expected<void, IoError> WavWriter::finalize() {
  if (!handle_ || !handle_->file) return {};
  SNDFILE* file = std::exchange(handle_->file, nullptr);
  errno = 0;
  if (sf_close(file) != 0) return std::unexpected(IoError::other(sf_strerror(nullptr)));
  return {};
}

}  // namespace kivo::audio
