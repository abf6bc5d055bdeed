#pragma once
// The loopback HTTP server that lets the pages' audio and video elements play recordings
// (WebKit's media elements do not load custom schemes). Every address carries a secret made
// for this run; only GET and HEAD of the audio and video files of recordings under the current
// storage root are served, with single byte ranges.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::shell {

struct MediaServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  // An answer that cannot be sent on for this long ends its connection; a kept-alive connection
  // may stay idle this long.
  int io_timeout_ms = 30000;
  // A request head must be whole this long after the connection opened (or, on a kept-alive
  // connection, after its first byte). Until then the connection holds no slot.
  int head_timeout_ms = 5000;
  // Requests answered at once. Only a whole head with this run's token takes one.
  std::size_t max_connections = 32;
  // Connections reading a head or idle between requests; at the cap the oldest makes room.
  std::size_t max_waiting = 256;
};

class MediaServer {
 public:
  // `storage_root` is asked on every request, so a changed storage folder applies at once.
  static std::expected<std::unique_ptr<MediaServer>, std::string> start(
      std::function<std::optional<std::filesystem::path>()> storage_root, MediaServerOptions options = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/<token>"; a file's address is this followed by its percent-encoded
  // absolute path.
  std::string base_url() const;
  std::string url_for(const std::filesystem::path& file) const;

  struct Impl;

 private:
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::shell
