/*
 * Serves scripted files over real HTTP on the loopback address, from a thread of its own. A test
 * registers files by path, and the handler looks them up, counts the request and then answers
 * normally or misbehaves as told: held back, redirected, cut short or stalled. One mutex guards
 * the files, counts and flags. One condition variable both tells a test that a request arrived and
 * wakes held or stalled responses on release or stop.
 */
#include "support/fake_download_host.h"

#include <httplib.h>

namespace kivo::testing {

FakeDownloadHost::FakeDownloadHost() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    File file;
    bool found = false;
    {
      std::unique_lock lock(mutex_);
      // Counted before the lookup and before any hold, so unknown paths count too and a test can
      // see that a held request has arrived.
      ++counts_[req.path];
      changed_.notify_all();
      auto it = files_.find(req.path);
      if (it != files_.end()) {
        // A copy, so the body is sent without the lock and a later serve() does not change a
        // response under way.
        file = it->second;
        found = true;
      }
      // The wait gives up the mutex, so other requests go on. stopping_ is part of the condition
      // so that a file never released cannot block shutdown.
      if (found && file.held) changed_.wait(lock, [this] { return released_ || stopping_; });
    }
    if (!found) {
      res.status = 404;
      res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
      return;
    }
    if (file.location) {
      // A redirect needs a 3xx status; any other, such as 200, is replaced by 302.
      res.status = file.status >= 300 && file.status < 400 ? file.status : 302;
      res.set_header("Location", *file.location);
      return;
    }
    res.status = file.status;
    // Shared, because the content providers run after this handler has returned.
    auto body = std::make_shared<std::string>(std::move(file.body));
    // The earliest stop wins: with a body of 100 bytes, a cut at 60 and a stall at 40, sending
    // ends at 40.
    const std::size_t limit =
        std::min({body->size(), file.cut_after.value_or(body->size()), file.stall_after.value_or(body->size())});
    const bool stalls = file.stall_after && *file.stall_after < body->size();
    // A piece of 0 is raised to 1, as an empty write would never move the offset forward.
    auto provide = [this, body, limit, stalls, piece = std::max<std::size_t>(file.piece, 1)](std::size_t offset,
                                                                                             httplib::DataSink& sink) {
      if (offset >= limit) {
        if (stalls) {
          std::unique_lock lock(mutex_);
          // Keeps the connection open without sending anything until the host stops; release()
          // does not end a stall.
          changed_.wait(lock, [this] { return stopping_; });
          return false;
        }
        if (limit < body->size()) return false;  // breaks the connection mid-body
        if (!sink.is_writable()) return false;
        return true;
      }
      std::size_t n = std::min(piece, limit - offset);
      return sink.write(body->data() + offset, n);
    };
    if (file.chunked) {
      res.set_chunked_content_provider(file.content_type.c_str(),
                                       [provide, body, limit, stalls](std::size_t offset, httplib::DataSink& sink) {
                                         // A chunked body has no announced length, so done() must
                                         // mark its end. A cut or stalled body never gets here.
                                         if (offset >= body->size() && !stalls && limit == body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return provide(offset, sink);
                                       });
    } else {
      res.set_content_provider(
          body->size(), file.content_type.c_str(),
          [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    }
  });
  // Bound before the thread starts, so the port is known when the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Gives the server about five seconds to come up, in steps of 1 ms.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeDownloadHost::~FakeDownloadHost() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeDownloadHost::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeDownloadHost::url(std::string_view path) const { return base_url() + std::string(path); }

void FakeDownloadHost::serve(std::string path, File file) {
  std::lock_guard g(mutex_);
  files_[std::move(path)] = std::move(file);
}

void FakeDownloadHost::serve_bytes(std::string path, std::string body) {
  File f;
  f.body = std::move(body);
  serve(std::move(path), std::move(f));
}

void FakeDownloadHost::release() {
  std::lock_guard g(mutex_);
  released_ = true;
  changed_.notify_all();
}

std::size_t FakeDownloadHost::count(std::string_view path) const {
  std::lock_guard g(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

bool FakeDownloadHost::wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = counts_.find(path);
    return it != counts_.end() && it->second >= n;
  });
}

void FakeDownloadHost::stop() {
  {
    std::lock_guard g(mutex_);
    // Set before the server is stopped: a handler still waiting would keep the listening thread
    // from ending, and the destructor's join would hang.
    stopping_ = true;
    changed_.notify_all();
  }
  server_->stop();
}

std::string ggml_model_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  const char magic[4] = {0x6c, 0x6d, 0x67, 0x67};  // 0x67676d6c, little-endian
  for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = magic[i];
  // Repeatable filler with a period of 251 bytes, so lost or shifted pieces show up in a
  // comparison. Byte 4 is 524 % 251 = 22.
  for (std::size_t i = 4; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

}  // namespace kivo::testing
