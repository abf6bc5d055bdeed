/*
 * Runs one download as callbacks on a streamed HTTP exchange: the reply's head opens the part
 * file, each body piece is written, hashed and counted, and the finished file is judged and
 * renamed. A callback can only stop the exchange by returning false, so it leaves the reason in
 * the shared Transfer for download_file to read afterwards. Failures after the claim go through
 * one clean-up step. The set of claimed paths is shared by the whole process under its own mutex,
 * and a download keeps its claim from before the request until after the rename.
 */
#include "util/download.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "util/http.h"
#include "util/io_error.h"
#include "util/sha256.h"

namespace kivo::download {

namespace fs = std::filesystem;

namespace {

// The largest 64-bit value has 20 digits, so the conversion always fits the buffer.
std::string number(std::uint64_t n) {
  char digits[24] = {};
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::string(digits, end);
}

// Whole seconds are shortened: 60000 ms gives "60 s", 1500 ms stays "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return number(static_cast<std::uint64_t>(d.count() / 1000)) + " s";
  return number(static_cast<std::uint64_t>(d.count())) + " ms";
}

Error fail(Error::Kind kind, std::string detail) { return Error{kind, std::move(detail), 0}; }

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
// To be touched only with claims_mutex() held.
std::set<fs::path>& claims() {
  static std::set<fs::path> held;
  return held;
}

// Purely textual: in folder /tmp, "a/../b.part" and "b.part" both become /tmp/b.part, but symbolic
// links are not resolved. If the absolute path cannot be had, the path as given is normalised.
fs::path claim_key(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  return (ec ? p : absolute).lexically_normal();
}

// The whole value must be one number that fits 64 bits. Anything else, "12, 12" or an empty value
// say, counts as no declaration, and judge() then skips the completeness test.
std::optional<std::uint64_t> declared_length(const http::Response& head) {
  auto value = head.header("Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// One download's state while the body arrives.
struct Transfer {
  Transfer(const Job& j, fs::path p) : job(j), part(std::move(p)) {}

  // A reference, so the job must outlive the transfer.
  const Job& job;
  fs::path part;
  File file{nullptr, &std::fclose};
  std::optional<Error> failure;  // the first thing that went wrong on our side
  std::optional<std::uint64_t> declared;
  // Empty until on_head accepts the reply, because the total may come from its Content-Length;
  // on_body relies on it being set.
  std::optional<ProgressCounter> progress;
  std::uint64_t received = 0;  // bytes of this file
  Sha256 hash;
  bool head_seen = false;

  bool on_head(const http::Response& head) {
    head_seen = true;
    // Refused before the part file is touched, so an error page never reaches the disk.
    if (!head.success()) {
      failure = Error{Error::Kind::Status, {}, head.status};
      return false;
    }
    declared = declared_length(head);
    progress.emplace(job.offset, job.total_hint != 0 ? job.total_hint : declared.value_or(0));
    // A part file an earlier attempt left is replaced, never resumed. Removed first and made
    // exclusively ("x"), so a link put in its place is not written through.
    std::remove(part.c_str());
    // With "x" the open fails if the name still exists, so a failed removal above ends here as
    // CreateFile.
    file.reset(std::fopen(part.c_str(), "wbx"));
    if (!file) {
      failure = fail(Error::Kind::CreateFile, IoError::from_errno(errno).to_string());
      return false;
    }
    return true;
  }

  bool on_body(std::string_view piece) {
    // Writes are buffered, so a full disk may show only when judge() closes the file.
    if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
      failure = fail(Error::Kind::Write, IoError::from_errno(errno).to_string());
      return false;
    }
    if (job.expected_sha256) hash.update(piece);
    received += piece.size();
    // The counter advances even when nobody listens. With 1,048,000 bytes counted, a piece of
    // 1,000 gives 1,049,000, which is 424 past the 1 MiB step; 424 is below 1,000, so an event is
    // due.
    if (auto due = progress->add(piece.size()); due && job.on_progress) job.on_progress(*due);
    if (job.on_bytes) job.on_bytes(received);
    return true;
  }

  // Whether the bytes on disk are the whole file, and the file the one wanted.
  std::optional<Error> judge() {
    // Closing flushes the last bytes and must come before check opens the file by its path. The
    // handle is released first so that its deleter does not close it again.
    if (std::fclose(file.release()) != 0) return fail(Error::Kind::Write, IoError::from_errno(errno).to_string());
    // Tested before the pinned size and hash, so a broken transfer is reported as incomplete
    // rather than as a wrong file.
    if (declared && received != *declared) {
      return fail(Error::Kind::Incomplete, "received " + number(received) + " of " + number(*declared) + " bytes");
    }
    if (job.expected_size && received != *job.expected_size) {
      return fail(Error::Kind::Rejected,
                  "expected " + number(*job.expected_size) + " bytes, received " + number(received));
    }
    if (job.expected_sha256) {
      std::string digest = hash.hex_digest();
      if (digest != *job.expected_sha256) {
        return fail(Error::Kind::Rejected, "SHA-256 " + digest + ", expected " + *job.expected_sha256);
      }
    }
    if (job.check) {
      auto checked = job.check(part);
      if (!checked) return fail(Error::Kind::Rejected, checked.error());
    }
    return std::nullopt;
  }
};

// Errors are dropped because the caller is already reporting the failure that matters.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string Error::to_string() const {
  switch (kind) {
    case Kind::Send:
      return "Download failed: " + detail;
    case Kind::Status:
      return "Download failed: HTTP " + http::status_text(status);
    case Kind::CreateFile:
      return "Failed to create file: " + detail;
    case Kind::Write:
      return "Write error: " + detail;
    case Kind::Read:
      return "Download error: " + detail;
    case Kind::TimedOut:
      return "Download timed out: " + detail;
    case Kind::Incomplete:
      return "Download incomplete: " + detail;
    case Kind::Rejected:
      return "Downloaded file rejected: " + detail;
    case Kind::Finalize:
      return "Failed to finalize download: " + detail;
    case Kind::Busy:
      return "Download already running: " + detail;
  }
  return detail;
}

fs::path part_file_of(const Job& job) {
  if (!job.part_file.empty()) return job.part_file;
  fs::path part = job.destination;
  // Appends to the name itself, "model.bin" becoming "model.bin.part"; a path join would name an
  // entry inside the destination.
  part += ".part";
  return part;
}

std::expected<void, Error> download_file(const Job& job) {
  Transfer t{job, part_file_of(job)};
  auto claim = Claim::take(t.part);
  // Returns without the clean-up below, since the part file belongs to the download holding the
  // claim.
  if (!claim) return std::unexpected(fail(Error::Kind::Busy, t.part.string()));

  http::Request request;
  request.url = job.url;
  request.follow_redirects = true;
  request.idle_timeout = job.idle_timeout;
  request.idle_clock = job.idle_clock;
  request.on_done = job.on_response;
  http::StreamHandler handler;
  handler.on_head = [&](const http::Response& head) { return t.on_head(head); };
  handler.on_body = [&](std::string_view piece) { return t.on_body(piece); };

  http::Client client;
  auto reply = client.stream(request, handler);
  // Noted now because judge() gives the handle away; without it, a file that fails its check would
  // stay on disk.
  const bool created = static_cast<bool>(t.file);
  auto give_up = [&](Error e) -> std::expected<void, Error> {
    t.file.reset();
    if (created) remove_quietly(t.part);
    return std::unexpected(std::move(e));
  };
  if (!reply) {
    if (reply.error().kind == http::Error::Kind::TimedOut) {
      return give_up(fail(Error::Kind::TimedOut, "no data arrived for " + duration_text(job.idle_timeout)));
    }
    return give_up(fail(Error::Kind::Send, reply.error().to_string()));
  }
  // Must precede the body_error test: a stop asked for by our callbacks also appears there, only
  // as a general "stopped" text.
  if (t.failure) return give_up(std::move(*t.failure));
  if (!t.head_seen) {
    // The reply's head came but the exchange ended before its body or its end.
    if (!reply->success()) return give_up(Error{Error::Kind::Status, {}, reply->status});
  }
  if (reply->body_error) {
    if (reply->body_error->kind == http::Error::Kind::TimedOut) {
      return give_up(fail(Error::Kind::TimedOut, "no data arrived for " + duration_text(job.idle_timeout)));
    }
    return give_up(fail(Error::Kind::Read, reply->body_error->to_string()));
  }
  // Keeps judge() from closing a null handle.
  if (!t.file) return give_up(fail(Error::Kind::CreateFile, "no reply head arrived"));
  if (auto bad = t.judge()) return give_up(std::move(*bad));

  std::error_code ec;
  // Replaces an existing destination in one step, as both names are in one folder.
  fs::rename(t.part, job.destination, ec);
  if (ec) return give_up(fail(Error::Kind::Finalize, IoError::from_error_code(ec).to_string()));
  return {};
}

// Never waits: a path already in the set gives nothing at once.
std::optional<Claim> Claim::take(const fs::path& key) {
  fs::path k = claim_key(key);
  std::lock_guard g(claims_mutex());
  if (!claims().insert(k).second) return std::nullopt;
  return Claim(std::move(k));
}

// A moved-from path has no promised value, so it is cleared; otherwise both objects might release
// the same claim.
Claim::Claim(Claim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The claim held so far is given up before the new one is taken over.
    release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

Claim::~Claim() { release(); }

void Claim::release() {
  // An empty key means nothing is held, as after a move.
  if (key_.empty()) return;
  std::lock_guard g(claims_mutex());
  claims().erase(key_);
  key_.clear();
}

}  // namespace kivo::download
