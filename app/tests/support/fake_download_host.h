#pragma once
// A file host on the loopback interface for download tests, speaking plain HTTP/1.1: each path
// serves a scripted file with a Content-Length or as a chunked body, a status of choice, a body
// that breaks off part-way, one that stalls, or a redirect. Every request is counted.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace kivo::testing {

class FakeDownloadHost {
 public:
  struct File {
    std::string body;
    int status = 200;
    std::string content_type = "application/octet-stream";
    bool chunked = false;           // no Content-Length: the body goes out in chunked encoding
    std::size_t piece = 64 * 1024;  // bytes per write to the connection
    // The connection closes after this many body bytes (a Content-Length body still declares the
    // whole length; a chunked one never sends its last chunk).
    std::optional<std::size_t> cut_after;
    // After this many body bytes nothing more is sent until the host stops.
    std::optional<std::size_t> stall_after;
    // The reply waits, before its head, until release() or the host stops.
    bool held = false;
    // Answers with a redirect here instead (status 302 unless `status` is a 3xx).
    std::optional<std::string> location;
  };

  FakeDownloadHost();  // listening on 127.0.0.1 at a free port
  ~FakeDownloadHost();
  FakeDownloadHost(const FakeDownloadHost&) = delete;
  FakeDownloadHost& operator=(const FakeDownloadHost&) = delete;

  std::string base_url() const;
  // base_url() + path ("/models/ggml-base.bin").
  std::string url(std::string_view path) const;

  // Serves `file` at `path`; any other path answers 404 with a small HTML page.
  void serve(std::string path, File file);
  // A 200 Content-Length reply of these bytes.
  void serve_bytes(std::string path, std::string body);

  // Lets held replies go on.
  void release();
  // Requests received for this path so far.
  std::size_t count(std::string_view path) const;
  // Waits until `n` requests for this path have arrived; false when the limit passed first.
  bool wait_for_requests(std::string_view path, std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops listening and ends held and stalled replies.
  void stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, File, std::less<>> files_;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

// Bytes that whisper.cpp takes for a model file: the ggml magic and then `size` bytes in all.
std::string ggml_model_bytes(std::size_t size);

}  // namespace kivo::testing
