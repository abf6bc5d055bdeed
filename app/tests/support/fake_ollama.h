#pragma once
// A language-model server on the loopback interface for tests, speaking the real protocol: "/"
// (alive), "/api/tags" (model list) and "/api/generate" (whole, non-streamed replies). Each
// route's reply, status and delay can be scripted, and every request is counted and kept.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kivo::testing {

class FakeOllama {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Held back before the head is sent; cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // Sent after the head, with the body held back this long (a reply that stalls mid-way).
    std::chrono::milliseconds body_delay{0};
    // When set, the head announces the whole body, only this many bytes of it are sent, and the
    // connection is closed (a server that goes away mid-answer).
    std::optional<std::size_t> cut_at = std::nullopt;
  };

  struct Received {
    std::string method;
    std::string path;
    std::string body;
    std::string content_type;
  };

  FakeOllama();  // listening on 127.0.0.1 at a free port
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  std::string base_url() const;

  // "/" answers 200 "Ollama is running" unless set.
  void set_alive(Reply reply);
  // "/api/tags": these names, or a scripted reply.
  void set_models(std::vector<std::string> names);
  void set_tags(Reply reply);
  // "/api/generate": the queued replies first, one per request, then the handler's reply for
  // the prompt; by default a two-bullet summary with one action item. The handler is called for
  // one request at a time and may keep state.
  void queue_generate(Reply reply);
  void set_generate(std::function<Reply(const std::string& prompt)> handler);

  // A 200 reply of the real shape whose "response" is `text`.
  static Reply generated(std::string_view text);

  // Requests received so far, oldest first; those to one path; the prompts of the generations.
  std::vector<Received> received() const;
  std::size_t count(std::string_view path) const;
  std::vector<std::string> prompts() const;

  // Stops listening: later requests are refused.
  void stop();

 private:
  void serve(const Reply& reply, void* response);
  void hold(std::chrono::milliseconds delay);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Reply alive_;
  Reply tags_;
  std::deque<Reply> generate_queue_;
  std::mutex generate_mutex_;  // serialises calls of the handler
  std::function<Reply(const std::string&)> generate_;
  std::vector<Received> received_;
};

// A loopback address where nothing listens (the port was free a moment ago).
std::string unused_base_url();

}  // namespace kivo::testing
