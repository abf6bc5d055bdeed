#include "audio/buffer.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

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
  int fd = -1;  // libsndfile's, closed with it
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
  h->fd = *fd;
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
  // the file survives the application ending at any moment.
  sf_command(handle_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (sf_error(handle_->file) != SF_ERR_NO_ERROR) return std::unexpected(sndfile_error(handle_->file, errno));
  return {};
}

std::expected<void, IoError> WavWriter::start_writeback() {
  if (!handle_ || !handle_->file) return std::unexpected(IoError::other("WAV file is closed"));
  return platform::start_writeback(handle_->fd);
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

namespace {

constexpr std::uint32_t kNoLength32 = 0xFFFFFFFF;
// Far more than the chunks the writer puts before its samples (JUNK or ds64, fmt, PEAK).
constexpr std::size_t kHeaderRoom = 64 * 1024;

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) { return std::uint64_t{get_u32(p)} | std::uint64_t{get_u32(p + 4)} << 32; }
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  put_u32(p, static_cast<std::uint32_t>(v));
  put_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
bool is_id(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

IoError not_a_work_file(const std::filesystem::path& path, const std::string& why) {
  return IoError::other(path.filename().string() + " " + why);
}

}  // namespace

std::expected<WavContent, IoError> repair_wav_lengths(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  if (!fs::is_regular_file(status)) return std::unexpected(not_a_work_file(path, "is not a regular file"));
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));

  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeaderRoom)));
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  if (static_cast<std::size_t>(file.gcount()) != head.size()) return std::unexpected(IoError::from_errno(EIO));
  if (head.size() < 12 || !is_id(head.data() + 8, "WAVE"))
    return std::unexpected(not_a_work_file(path, "is not a WAV file"));
  const bool rf64 = is_id(head.data(), "RF64");
  if (!rf64 && !is_id(head.data(), "RIFF")) return std::unexpected(not_a_work_file(path, "is not a WAV file"));

  // The chunks before the samples: where each length lives.
  std::optional<std::size_t> ds64_at, fmt_at, fact_at, data_at;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0, block = 0;
  std::size_t at = 12;
  while (at + 8 <= head.size()) {
    const std::uint8_t* chunk = head.data() + at;
    const std::uint32_t length = get_u32(chunk + 4);
    if (is_id(chunk, "data")) {
      data_at = at;
      break;
    }
    if (at + 8 + std::size_t{length} > head.size()) break;
    if (is_id(chunk, "ds64") && length >= 24) ds64_at = at;
    if (is_id(chunk, "fact") && length >= 4) fact_at = at;
    if (is_id(chunk, "fmt ") && length >= 16) {
      fmt_at = at;
      channels = static_cast<std::uint16_t>(chunk[10] | chunk[11] << 8);
      rate = get_u32(chunk + 12);
      block = static_cast<std::uint16_t>(chunk[20] | chunk[21] << 8);
    }
    at += 8 + std::size_t{length} + (length & 1);
  }
  if (!data_at || !fmt_at || block == 0 || rate == 0) {
    return std::unexpected(not_a_work_file(path, "has no samples to measure"));
  }
  if (rf64 && !ds64_at) return std::unexpected(not_a_work_file(path, "is RF64 without its ds64 chunk"));

  const std::uint64_t data_start = *data_at + 8;
  std::uint64_t said = get_u32(head.data() + *data_at + 4);
  if (rf64 && said == kNoLength32) said = get_u64(head.data() + *ds64_at + 16);
  const std::uint64_t room = size > data_start ? size - data_start : 0;
  // The writer puts nothing after its samples, so all that follows them is theirs.
  const std::uint64_t whole = room - room % block;
  WavContent content{rate, channels, whole / block, false};
  if (said == whole && room == whole) return content;

  // The header as it should read, written over the one there.
  std::vector<std::uint8_t> fixed(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(data_start));
  const std::uint64_t riff = data_start - 8 + whole;
  const std::uint64_t frames = whole / block;
  if (rf64) {
    put_u64(fixed.data() + *ds64_at + 8, riff);
    put_u64(fixed.data() + *ds64_at + 16, whole);
    put_u64(fixed.data() + *ds64_at + 24, frames);
    put_u32(fixed.data() + *data_at + 4, kNoLength32);
  } else if (riff > kNoLength32) {
    // Laid out as the writer lays out RF64 in the same room: ds64, the format, padding up to the
    // samples, which stay where they are.
    const std::size_t fmt_size = 8 + get_u32(head.data() + *fmt_at + 4);
    const std::size_t needed = 12 + 36 + fmt_size + 8;
    if (needed > *data_at) return std::unexpected(not_a_work_file(path, "has grown past what its header can say"));
    std::vector<std::uint8_t> fmt(head.begin() + static_cast<std::ptrdiff_t>(*fmt_at),
                                  head.begin() + static_cast<std::ptrdiff_t>(*fmt_at + fmt_size));
    std::fill(fixed.begin() + 12, fixed.begin() + static_cast<std::ptrdiff_t>(*data_at), 0);
    std::memcpy(fixed.data(), "RF64", 4);
    put_u32(fixed.data() + 4, kNoLength32);
    std::memcpy(fixed.data() + 12, "ds64", 4);
    put_u32(fixed.data() + 16, 28);
    put_u64(fixed.data() + 20, riff);
    put_u64(fixed.data() + 28, whole);
    put_u64(fixed.data() + 36, frames);
    put_u32(fixed.data() + 44, 0);  // no table
    std::memcpy(fixed.data() + 48, fmt.data(), fmt.size());
    const std::size_t pad_at = 48 + fmt.size();
    std::memcpy(fixed.data() + pad_at, "PAD ", 4);
    put_u32(fixed.data() + pad_at + 4, static_cast<std::uint32_t>(*data_at - pad_at - 8));
    put_u32(fixed.data() + *data_at + 4, kNoLength32);
    fact_at.reset();
  } else {
    put_u32(fixed.data() + 4, static_cast<std::uint32_t>(riff));
    put_u32(fixed.data() + *data_at + 4, static_cast<std::uint32_t>(whole));
  }
  if (fact_at) {
    put_u32(fixed.data() + *fact_at + 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, kNoLength32)));
  }
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(fixed.data()), static_cast<std::streamsize>(fixed.size()));
  file.flush();
  if (!file) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EIO));
  file.close();
  // A frame cut off mid-write is no sound; left there it would read as the start of a chunk.
  if (whole < room) {
    fs::resize_file(path, data_start + whole, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
  }
  content.repaired = true;
  return content;
}

}  // namespace kivo::audio
