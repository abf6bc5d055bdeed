#pragma once
// The one downloader every file download of the application goes through. The body is streamed
// into a ".part" file in the destination's folder, checked (length, pinned size and SHA-256, the
// caller's own test) and only then renamed into place, so a file under its final name is always
// whole. A pause without bytes ends the download; one part file is written by one download at a
// time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kivo::download {

inline constexpr std::uint64_t kProgressStep = 1024 * 1024;
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);

struct Error {
  enum class Kind {
    Send,        // no reply: bad address, connection, TLS
    Status,      // a reply outside 200..299
    CreateFile,  // the part file could not be made
    Write,       // writing the part file failed
    Read,        // the body broke off
    TimedOut,    // no bytes for the idle limit
    Incomplete,  // fewer or more bytes than the reply declared
    Rejected,    // the whole file failed its check
    Finalize,    // the rename into place failed
    Busy,        // another download writes this part file
  };
  Kind kind = Kind::Send;
  std::string detail;        // the transport's or system's text, or the reason of a check
  std::uint16_t status = 0;  // Kind::Status

  std::string to_string() const;
};

struct Progress {
  std::uint64_t downloaded = 0;  // the offset plus the bytes of this file so far
  std::uint64_t total = 0;       // 0 when nothing declared a length
};

// Counts the bytes of one or more files and tells after which piece a progress event is due: the
// pieces that reach or pass a multiple of kProgressStep, counted from zero.
class ProgressCounter {
 public:
  ProgressCounter(std::uint64_t offset, std::uint64_t total) : running_(offset), total_(total) {}
  std::optional<Progress> add(std::uint64_t piece) {
    running_ += piece;
    if (piece == 0 || running_ % kProgressStep >= piece) return std::nullopt;
    return Progress{running_, total_};
  }
  std::uint64_t running() const { return running_; }

 private:
  std::uint64_t running_;
  std::uint64_t total_;
};

struct Job {
  std::string url;
  std::filesystem::path destination;
  // Where the body goes until it is whole, in the destination's folder; empty: the destination's
  // name followed by ".part".
  std::filesystem::path part_file;
  // Bytes already counted before this file, so one progress bar can span several files; the
  // progress steps count from zero across them.
  std::uint64_t offset = 0;
  // The progress total; 0 takes the reply's Content-Length (0 when it declares none).
  std::uint64_t total_hint = 0;
  // Checked before the rename when set.
  std::optional<std::uint64_t> expected_size;
  std::optional<std::string> expected_sha256;  // 64 lower-case hexadecimal characters
  // A further test of the whole part file (a file format's magic, say); the error is the reason.
  std::function<std::expected<void, std::string>(const std::filesystem::path& part_file)> check;
  // No bytes for this long, connecting included, ends the download.
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  // The clock the idle limit is measured on; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> idle_clock;
  // Once per reply, with its status, before the status is judged; with none when no reply came.
  // Where the caller keeps its network log.
  std::function<void(std::optional<std::uint16_t> status)> on_response;
  // After each piece that reaches or passes a multiple of kProgressStep counted from zero (a
  // piece of a step or more always sends one). Called on the downloading thread.
  std::function<void(const Progress&)> on_progress;
  // After every piece, with this file's bytes so far, for callers with a progress rule of their own.
  std::function<void(std::uint64_t received)> on_bytes;
};

// Blocks until the file is in place or the download failed. On failure the part file is removed
// and the destination is left as it was.
std::expected<void, Error> download_file(const Job& job);

// The part file a job writes.
std::filesystem::path part_file_of(const Job& job);

// While held, no other claim of the same path (after making it absolute and lexically normal) can
// be taken. Callers claim what they must not start twice (a destination, a folder of files); the
// downloader claims each part file it writes.
class Claim {
 public:
  static std::optional<Claim> take(const std::filesystem::path& key);
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  ~Claim();
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  explicit Claim(std::filesystem::path key) : key_(std::move(key)) {}
  void release();
  std::filesystem::path key_;
};

}  // namespace kivo::download
