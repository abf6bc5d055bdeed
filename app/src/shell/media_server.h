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
  // An answer that cannot send a byte on for this long ends its connection; a kept-alive
  // connection may stay idle this long.
  int io_timeout_ms = 30000;
  // A request head must be whole this long after the connection opened (or, on a kept-alive
  // connection, after its first byte); until then nothing about it is decided.
  int head_timeout_ms = 5000;
  // How long after its head was whole a request without this run's token is refused.
  int refusal_delay_ms = 200;
  // Answers under way at once (being prepared or sent). Only a whole head with this run's token
  // takes one; at the cap the answer that has gone longest without sending a byte makes room.
  std::size_t max_connections = 64;
  // Threads that open the files and read their blocks; none of them ever waits on a client.
  std::size_t workers = 4;
  // Connections reading a head, idle between requests or about to be refused; at the cap the
  // oldest makes room.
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
