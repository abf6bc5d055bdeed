#include "audio/buffer.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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

std::size_t recording_ring_capacity(std::uint32_t rate, std::uint16_t channels, std::uint32_t seconds) {
  const std::size_t own = std::size_t{rate} * std::max<std::size_t>(channels, 1) * seconds;
  return std::max(own, kMinRecordingRingSamples);
}

RecordingRing new_recording_ring(std::uint32_t rate, std::uint16_t channels, std::uint32_t seconds,
                                 std::size_t hold_bytes) {
  auto shared = std::make_shared<SampleRing>(recording_ring_capacity(rate, channels, seconds), channels,
                                             hold_bytes / sizeof(float));
  return RecordingRing{RecordingProducer(shared), RecordingConsumer(shared)};
}

namespace {

// What waits is kept in runs of this many samples at most, so a run is never larger than a ring
// and each allocation stays small.
constexpr std::size_t kRunSamples = 256 * 1024;
// Silence goes into a ring in slices of this many samples at most.
constexpr std::size_t kSilenceSlice = 16 * 1024;
constexpr std::array<float, kSilenceSlice> kSilence{};

// Queues the whole frames of `samples` that fit; returns the count queued.
std::size_t queue_whole_frames(SampleRing& ring, std::span<const float> samples) {
  std::size_t fits = std::min(samples.size(), ring.queue.write_available());
  fits -= fits % ring.channels;
  return fits == 0 ? 0 : ring.queue.push(samples.data(), fits);
}

// Queues up to `frames` frames of silence; returns the frames queued.
std::uint64_t queue_silence(SampleRing& ring, std::uint64_t frames) {
  const std::size_t slice = kSilenceSlice - kSilenceSlice % ring.channels;
  std::uint64_t queued = 0;
  while (queued < frames) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(frames - queued, slice / ring.channels)) * ring.channels;
    const std::size_t n = queue_whole_frames(ring, std::span<const float>(kSilence).first(want));
    queued += n / ring.channels;
    if (n < want) break;
  }
  return queued;
}

}  // namespace

RecordingProducer::RecordingProducer(RecordingProducer&& other)
    : ring_(std::move(other.ring_)),
      held_(std::move(other.held_)),
      held_from_(other.held_from_),
      waiting_(other.waiting_),
      frames_(other.frames_),
      losing_from_(other.losing_from_),
      report_(std::move(other.report_)),
      unreported_(other.unreported_),
      last_warning_(other.last_warning_) {}

RecordingProducer& RecordingProducer::operator=(RecordingProducer&& other) {
  if (this == &other) return *this;
  release();
  ring_ = std::move(other.ring_);
  held_ = std::move(other.held_);
  held_from_ = other.held_from_;
  waiting_ = other.waiting_;
  frames_ = other.frames_;
  losing_from_ = other.losing_from_;
  report_ = std::move(other.report_);
  unreported_ = other.unreported_;
  last_warning_ = other.last_warning_;
  return *this;
}

RecordingProducer::~RecordingProducer() { release(); }

// The producer's end: what still waits is handed on, after everything queued, and a stretch of
// silence standing in for sound ends where the track does.
void RecordingProducer::release() {
  if (!ring_) return;
  move_on();
  if (losing_from_ && report_.ended) report_.ended(*losing_from_, frames_);
  losing_from_.reset();
  if (!held_.empty()) {
    auto& first = held_.front().samples;
    first.erase(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(held_from_));
    std::lock_guard g(ring_->leftover_mutex);
    for (auto& run : held_) ring_->leftover.push_back(std::move(run));
  }
  held_.clear();
  held_from_ = waiting_ = 0;
  ring_->producer_attached.store(false, std::memory_order_release);
  ring_.reset();
}

// What waits goes into the ring, in order, as far as it has room.
void RecordingProducer::move_on() {
  while (!held_.empty()) {
    HeldRun& run = held_.front();
    if (run.samples.empty()) {
      run.silent_frames -= queue_silence(*ring_, run.silent_frames);
      if (run.silent_frames > 0) return;
    } else {
      const std::size_t queued = queue_whole_frames(*ring_, std::span<const float>(run.samples).subspan(held_from_));
      held_from_ += queued;
      waiting_ -= queued;
      if (held_from_ < run.samples.size()) return;
      held_from_ = 0;
    }
    held_.pop_front();
  }
}

void RecordingProducer::hold(std::span<const float> batch) {
  while (!batch.empty()) {
    if (held_.empty() || held_.back().samples.empty() || kRunSamples - held_.back().samples.size() < ring_->channels) {
      held_.emplace_back().samples.reserve(kRunSamples);
    }
    auto& run = held_.back().samples;
    std::size_t n = std::min(batch.size(), kRunSamples - run.size());
    if (n < batch.size()) n -= n % ring_->channels;  // a run holds whole frames
    run.insert(run.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    waiting_ += n;
    batch = batch.subspan(n);
  }
}

void RecordingProducer::hold_silence(std::uint64_t frames) {
  if (held_.empty() || !held_.back().samples.empty()) held_.emplace_back();
  held_.back().silent_frames += frames;
}

void RecordingProducer::warn(std::uint64_t samples, std::chrono::steady_clock::time_point now) {
  ring_->dropped_total.fetch_add(samples, std::memory_order_relaxed);
  unreported_ += samples;
  if (!last_warning_ || now - *last_warning_ >= kOverflowWarningInterval) {
    logger()->warn("Audio buffer overflow: dropped {} samples", unreported_);
    unreported_ = 0;
    last_warning_ = now;
  }
}

std::size_t push_samples(RecordingProducer& producer, std::span<const float> batch,
                         std::chrono::steady_clock::time_point now) {
  RecordingProducer& p = producer;
  SampleRing& ring = *p.ring_;
  p.move_on();
  batch = batch.first(batch.size() - batch.size() % ring.channels);
  if (batch.empty()) return 0;
  const std::uint64_t frames = batch.size() / ring.channels;
  std::size_t lost = 0;
  if (p.losing_from_) {
    // Sound after a stretch that could not be kept must not move in front of its silence: it is
    // kept again only once the whole batch has room.
    if (p.waiting_ + batch.size() > ring.hold_samples) {
      lost = batch.size();
    } else {
      if (p.report_.ended) p.report_.ended(*p.losing_from_, p.frames_);
      p.losing_from_.reset();
    }
  }
  if (lost == 0) {
    const std::size_t queued = p.held_.empty() ? queue_whole_frames(ring, batch) : 0;
    const auto rest = batch.subspan(queued);
    const std::size_t room = ring.hold_samples > p.waiting_ ? ring.hold_samples - p.waiting_ : 0;
    const std::size_t kept = std::min(rest.size(), room - room % ring.channels);
    p.hold(rest.first(kept));
    lost = rest.size() - kept;
    if (lost > 0) {
      p.losing_from_ = p.frames_ + (queued + kept) / ring.channels;
      if (p.report_.began) p.report_.began(*p.losing_from_);
    }
  }
  if (lost > 0) {
    p.hold_silence(lost / ring.channels);
    p.warn(lost, now);
  }
  p.frames_ += frames;
  return batch.size() - lost;
}

bool RecordingConsumer::finished() const {
  if (ring_->producer_attached.load(std::memory_order_acquire)) return false;
  if (ring_->queue.read_available() > 0) return false;
  std::lock_guard g(ring_->leftover_mutex);
  return ring_->leftover.empty();
}

std::size_t drain_samples(RecordingConsumer& consumer, std::vector<float>& out) {
  SampleRing& ring = *consumer.ring_;
  // Read before the queue: once the producer is gone, what it handed on comes after all it queued.
  const bool ended = !ring.producer_attached.load(std::memory_order_acquire);
  std::size_t taken = ring.drain(out);
  if (!ended) return taken;
  std::lock_guard g(ring.leftover_mutex);
  while (!ring.leftover.empty() && taken < ring.capacity) {
    HeldRun& run = ring.leftover.front();
    if (!run.samples.empty()) {
      out.insert(out.end(), run.samples.begin(), run.samples.end());
      taken += run.samples.size();
    } else {
      const std::uint64_t n = std::min<std::uint64_t>(
          run.silent_frames, std::max<std::size_t>(ring.capacity - taken, ring.channels) / ring.channels);
      out.insert(out.end(), static_cast<std::size_t>(n) * ring.channels, 0.0f);
      taken += static_cast<std::size_t>(n) * ring.channels;
      run.silent_frames -= n;
      if (run.silent_frames > 0) break;
    }
    ring.leftover.pop_front();
  }
  return taken;
}

std::vector<float> drain_samples(RecordingConsumer& consumer) {
  std::vector<float> out;
  drain_samples(consumer, out);
  return out;
}

namespace {

IoError sndfile_error(SNDFILE* file, int saved_errno) {
  if (sf_error(file) == SF_ERR_SYSTEM && saved_errno != 0) return IoError::from_errno(saved_errno);
  return IoError::other(sf_strerror(file));
}

constexpr std::uint32_t kNoLength32 = 0xFFFFFFFF;
// Far more than the chunks the writer puts before its samples (JUNK or ds64, fmt, fact).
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

// Where the lengths of a WAV or RF64 header live, and the format they count in.
struct WavLayout {
  bool rf64 = false;
  std::optional<std::size_t> ds64_at, fact_at;
  std::size_t fmt_at = 0, data_at = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0, block = 0;
  std::uint64_t data_start() const { return data_at + 8; }
};

// The chunks before the samples, from the first bytes of a file; the error says what it is not.
std::expected<WavLayout, std::string> read_layout(std::span<const std::uint8_t> head) {
  if (head.size() < 12 || !is_id(head.data() + 8, "WAVE")) return std::unexpected("is not a WAV file");
  WavLayout l;
  l.rf64 = is_id(head.data(), "RF64");
  if (!l.rf64 && !is_id(head.data(), "RIFF")) return std::unexpected("is not a WAV file");
  std::optional<std::size_t> fmt_at, data_at;
  std::size_t at = 12;
  while (at + 8 <= head.size()) {
    const std::uint8_t* chunk = head.data() + at;
    const std::uint32_t length = get_u32(chunk + 4);
    if (is_id(chunk, "data")) {
      data_at = at;
      break;
    }
    if (at + 8 + std::size_t{length} > head.size()) break;
    if (is_id(chunk, "ds64") && length >= 24) l.ds64_at = at;
    if (is_id(chunk, "fact") && length >= 4) l.fact_at = at;
    if (is_id(chunk, "fmt ") && length >= 16) {
      fmt_at = at;
      l.channels = static_cast<std::uint16_t>(chunk[10] | chunk[11] << 8);
      l.rate = get_u32(chunk + 12);
      l.block = static_cast<std::uint16_t>(chunk[20] | chunk[21] << 8);
    }
    at += 8 + std::size_t{length} + (length & 1);
  }
  if (!data_at || !fmt_at || l.block == 0 || l.rate == 0) return std::unexpected("has no samples to measure");
  if (l.rf64 && !l.ds64_at) return std::unexpected("is RF64 without its ds64 chunk");
  l.fmt_at = *fmt_at;
  l.data_at = *data_at;
  return l;
}

// The samples' length as the header says it.
std::uint64_t said_length(std::span<const std::uint8_t> head, const WavLayout& l) {
  std::uint64_t said = get_u32(head.data() + l.data_at + 4);
  if (l.rf64 && said == kNoLength32) said = get_u64(head.data() + *l.ds64_at + 16);
  return said;
}

// The header (every byte before the samples) as it reads with `whole` bytes of samples after it.
std::expected<std::vector<std::uint8_t>, std::string> header_counting(std::span<const std::uint8_t> head,
                                                                      const WavLayout& l, std::uint64_t whole) {
  std::vector<std::uint8_t> fixed(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(l.data_start()));
  const std::uint64_t riff = l.data_start() - 8 + whole;
  const std::uint64_t frames = whole / l.block;
  std::optional<std::size_t> fact_at = l.fact_at;
  if (l.rf64) {
    put_u64(fixed.data() + *l.ds64_at + 8, riff);
    put_u64(fixed.data() + *l.ds64_at + 16, whole);
    put_u64(fixed.data() + *l.ds64_at + 24, frames);
    put_u32(fixed.data() + l.data_at + 4, kNoLength32);
  } else if (riff > kNoLength32) {
    // Laid out as the writer lays out RF64 in the same room: ds64, the format, padding up to the
    // samples, which stay where they are.
    const std::size_t fmt_size = 8 + get_u32(head.data() + l.fmt_at + 4);
    const std::size_t needed = 12 + 36 + fmt_size + 8;
    if (needed > l.data_at) return std::unexpected("has grown past what its header can say");
    std::vector<std::uint8_t> fmt(head.begin() + static_cast<std::ptrdiff_t>(l.fmt_at),
                                  head.begin() + static_cast<std::ptrdiff_t>(l.fmt_at + fmt_size));
    std::fill(fixed.begin() + 12, fixed.begin() + static_cast<std::ptrdiff_t>(l.data_at), 0);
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
    put_u32(fixed.data() + pad_at + 4, static_cast<std::uint32_t>(l.data_at - pad_at - 8));
    put_u32(fixed.data() + l.data_at + 4, kNoLength32);
    fact_at.reset();
  } else {
    put_u32(fixed.data() + 4, static_cast<std::uint32_t>(riff));
    put_u32(fixed.data() + l.data_at + 4, static_cast<std::uint32_t>(whole));
  }
  if (fact_at) {
    put_u32(fixed.data() + *fact_at + 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, kNoLength32)));
  }
  return fixed;
}

// libsndfile writes the header of an empty file into memory, from where the writer puts it on
// the disk itself: after a write that failed part-way the writer, not the library, knows how much
// of the file is sound.
struct MemoryFile {
  std::vector<std::uint8_t> bytes;
  std::size_t at = 0;
};
sf_count_t memory_length(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t memory_seek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t base = whence == SEEK_CUR   ? static_cast<sf_count_t>(m->at)
                          : whence == SEEK_END ? static_cast<sf_count_t>(m->bytes.size())
                                               : 0;
  m->at = static_cast<std::size_t>(std::max<sf_count_t>(0, base + offset));
  return static_cast<sf_count_t>(m->at);
}
sf_count_t memory_read(void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const std::size_t n =
      m->at >= m->bytes.size() ? 0 : std::min(static_cast<std::size_t>(count), m->bytes.size() - m->at);
  std::memcpy(ptr, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<sf_count_t>(n);
}
sf_count_t memory_write(const void* ptr, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto n = static_cast<std::size_t>(count);
  if (m->bytes.size() < m->at + n) m->bytes.resize(m->at + n);
  std::memcpy(m->bytes.data() + m->at, ptr, n);
  m->at += n;
  return count;
}
sf_count_t memory_tell(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->at); }

std::expected<std::vector<std::uint8_t>, IoError> empty_wav_header(std::uint32_t rate, std::uint16_t channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_RF64 | SF_FORMAT_FLOAT;
  MemoryFile memory;
  SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
  SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (!file) return std::unexpected(IoError::other(sf_strerror(nullptr)));
  // Every header update writes the form the current length needs; both take the same room, so
  // the samples never move.
  sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  sf_command(file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  sf_close(file);
  auto layout = read_layout(memory.bytes);
  if (!layout) return std::unexpected(IoError::other("the WAV header " + layout.error()));
  memory.bytes.resize(static_cast<std::size_t>(layout->data_start()));
  auto header = header_counting(memory.bytes, *layout, 0);
  if (!header) return std::unexpected(IoError::other("the WAV header " + header.error()));
  return std::move(*header);
}

}  // namespace

struct WavWriter::Handle {
  std::unique_ptr<platform::WorkFile> file;
  std::vector<std::uint8_t> header;  // as it stands on the disk
  WavLayout layout;
  std::uint64_t frames = 0;

  // The header counting every whole frame the file holds (more than this writer put there when
  // the file grew by other means); written only where it changed.
  std::expected<void, IoError> write_header() {
    std::uint64_t whole = frames * layout.block;
    if (auto size = file->size(); size && *size > layout.data_start()) {
      const std::uint64_t room = *size - layout.data_start();
      whole = std::max(whole, room - room % layout.block);
    }
    auto fixed = header_counting(header, layout, whole);
    if (!fixed) return std::unexpected(IoError::other("the WAV file " + fixed.error()));
    if (*fixed == header) return {};
    const auto bytes = std::as_bytes(std::span(*fixed));
    if (auto w = file->write_at(0, bytes); !w) return std::unexpected(w.error().error);
    header = std::move(*fixed);
    if (auto relaid = read_layout(header)) layout = *relaid;
    return {};
  }
};

WavWriter::WavWriter(std::unique_ptr<Handle> h) : handle_(std::move(h)) {}
WavWriter::WavWriter(WavWriter&&) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&&) noexcept = default;
WavWriter::~WavWriter() = default;

std::expected<WavWriter, IoError> WavWriter::create(const std::filesystem::path& path, std::uint32_t rate,
                                                    std::uint16_t channels, const platform::WorkFileOpener& open) {
  auto header = empty_wav_header(rate, channels);
  if (!header) return std::unexpected(header.error());
  // Made under a name of its own and put in place once its header is written: whoever finds
  // the file by its name finds a valid WAV file, even in the moment it is made.
  std::filesystem::path fresh = path;
  fresh.replace_filename("." + path.filename().string() + ".new");
  auto file = open(fresh);
  if (!file) return std::unexpected(file.error());
  auto h = std::make_unique<Handle>();
  h->file = std::move(*file);
  h->layout = *read_layout(*header);
  h->header = std::move(*header);
  auto gone = [&](IoError error) {
    (void)h->file->close();
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    return std::unexpected(std::move(error));
  };
  if (auto w = h->file->write_at(0, std::as_bytes(std::span(h->header))); !w) return gone(w.error().error);
  std::error_code renamed;
  std::filesystem::rename(fresh, path, renamed);
  if (renamed) return gone(IoError::from_error_code(renamed));
  return WavWriter(std::move(h));
}

std::expected<void, WavWriter::AppendFailure> WavWriter::append(std::span<const float> samples) {
  if (!handle_ || !handle_->file) return std::unexpected(AppendFailure{IoError::other("WAV file is closed"), 0});
  Handle& h = *handle_;
  const std::size_t channels = std::max<std::size_t>(h.layout.channels, 1);
  const std::uint64_t count = samples.size() / channels;
  if (count == 0) return {};
  const std::uint64_t block = h.layout.block;
  const std::uint64_t offset = h.layout.data_start() + h.frames * block;
  const auto bytes = std::as_bytes(samples.first(static_cast<std::size_t>(count * channels)));
  if (auto w = h.file->write_at(offset, bytes); !w) {
    const std::uint64_t written = w.error().written / block;
    h.frames += written;
    // A frame cut off mid-write is no sound; where it ends the file, it goes, and the next batch
    // would write over it anyway.
    if (w.error().written % block != 0) {
      if (auto size = h.file->size(); size && *size == offset + w.error().written)
        (void)h.file->truncate(h.layout.data_start() + h.frames * block);
    }
    (void)h.write_header();
    return std::unexpected(AppendFailure{std::move(w.error().error), written});
  }
  h.frames += count;
  // With the header brought up to date the file survives the application ending at any moment.
  if (auto r = h.write_header(); !r) return std::unexpected(AppendFailure{r.error(), count});
  return {};
}

std::uint64_t WavWriter::frames() const { return handle_ ? handle_->frames : 0; }

std::expected<void, IoError> WavWriter::start_writeback() {
  if (!handle_ || !handle_->file) return std::unexpected(IoError::other("WAV file is closed"));
  return handle_->file->start_writeback();
}

std::expected<void, IoError> WavWriter::finalize() {
  if (!handle_ || !handle_->file) return {};
  auto header = handle_->write_header();
  auto file = std::move(handle_->file);
  auto closed = file->close();
  if (!header) return std::unexpected(header.error());
  if (!closed) return std::unexpected(closed.error());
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

namespace {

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
  auto layout = read_layout(head);
  if (!layout) return std::unexpected(not_a_work_file(path, layout.error()));

  const std::uint64_t data_start = layout->data_start();
  const std::uint64_t said = said_length(head, *layout);
  const std::uint64_t room = size > data_start ? size - data_start : 0;
  // The writer puts nothing after its samples, so all that follows them is theirs.
  const std::uint64_t whole = room - room % layout->block;
  WavContent content{layout->rate, layout->channels, whole / layout->block, false};
  if (said == whole && room == whole) return content;

  // The header as it should read, written over the one there.
  auto fixed = header_counting(head, *layout, whole);
  if (!fixed) return std::unexpected(not_a_work_file(path, fixed.error()));
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(fixed->data()), static_cast<std::streamsize>(fixed->size()));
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
