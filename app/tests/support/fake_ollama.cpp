/*
 * Runs an httplib server on a thread of its own and answers from scripted replies. Each route
 * handler first records the request, then picks a reply under a lock and hands it to serve() with
 * no lock held, so a delayed reply blocks neither the setters nor the counters. mutex_ guards the
 * fixed replies, the queue, the record and the stop flag, while generate_mutex_ guards only the
 * generate handler. stop() wakes the waits in hold(), and the destructor then joins the listening
 * thread.
 */
#include "support/fake_ollama.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kivo::testing {

namespace {

constexpr const char* kDefaultReply =
    "SUMMARY:\n- Remote proposed a launch date.\n- You agreed to review the plan.\n\nACTION ITEMS:\n- [You] Review "
    "the plan";

std::string tags_body(const std::vector<std::string>& names) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& n : names) models.push_back({{"name", n}, {"model", n}, {"size", 4661224676}});
  return nlohmann::json{{"models", models}}.dump();
}

}  // namespace

FakeOllama::FakeOllama() : server_(std::make_unique<httplib::Server>()) {
  alive_ = Reply{200, "Ollama is running", "text/plain; charset=utf-8", {}, {}};
  tags_ = Reply{200, tags_body({"llama3.1:8b"}), "application/json", {}, {}};
  generate_ = [](const std::string&) { return generated(kDefaultReply); };  // before any request

  // Recording comes before any delay, so a test can see a request whose reply is still held back.
  auto record = [this](const httplib::Request& req) {
    std::lock_guard g(mutex_);
    received_.push_back(Received{req.method, req.path, req.body, req.get_header_value("Content-Type")});
  };
  // A route that answers the reply set for it.
  auto fixed = [this, record](Reply FakeOllama::*reply) {
    return [this, record, reply](const httplib::Request& req, httplib::Response& res) {
      record(req);
      Reply r;
      {
        // The reply is copied under the lock, since a setter may replace it while this one is
        // being sent.
        std::lock_guard g(mutex_);
        r = this->*reply;
      }
      serve(r, &res);
    };
  };
  server_->Get("/", fixed(&FakeOllama::alive_));
  server_->Get("/api/tags", fixed(&FakeOllama::tags_));
  server_->Post("/api/generate", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Reply r;
    bool queued = false;
    {
      // A queued reply is used up by one request, and the handler is not called for it. The lock
      // ends with this block, so the handler may itself call received() or queue_generate().
      std::lock_guard g(mutex_);
      if (!generate_queue_.empty()) {
        r = std::move(generate_queue_.front());
        generate_queue_.pop_front();
        queued = true;
      }
    }
    if (!queued) {
      std::string prompt;
      try {
        // A body that is not JSON, or has no string "prompt", leaves the prompt empty; the handler
        // is still called.
        prompt = nlohmann::json::parse(req.body).at("prompt").get<std::string>();
      } catch (const std::exception&) {
      }
      // set_generate() takes this same mutex: it waits for a running call to end, and calling it
      // from inside the handler would deadlock.
      std::lock_guard g(generate_mutex_);
      r = generate_(prompt);
    }
    serve(r, &res);
  });

  // Binding here, before the thread starts, makes port_ known and fixed by the time base_url() can
  // be called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a server that is running; wait until it is, so the destructor never hangs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOllama::~FakeOllama() {
  stop();
  if (thread_.joinable()) thread_.join();
}

// Sleeps for the delay but returns at once when stopping_ is set, also when it was set before the
// wait began.
void FakeOllama::hold(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mutex_);
  stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void FakeOllama::serve(const Reply& reply, void* response) {
  hold(reply.delay);
  auto& res = *static_cast<httplib::Response*>(response);
  res.status = reply.status;
  if (reply.cut_at) {
    // With a body of 100 bytes and cut_at 10, the head declares 100 and 10 are sent; a cut_at past
    // the end is capped to the body's size. This branch returns first, so body_delay has no effect
    // on a cut reply.
    const std::size_t sent = std::min(*reply.cut_at, reply.body.size());
    res.set_content_provider(reply.body.size(), reply.content_type.c_str(),
                             [body = reply.body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && sent > 0) sink.write(body.data(), sent);
                               return false;  // closes the connection with the rest unsent
                             });
    return;
  }
  if (reply.body_delay.count() <= 0) {
    res.set_content(reply.body, reply.content_type.c_str());
    return;
  }
  // Chunked, so the head can leave before the body is ready. The provider runs after serve() has
  // returned and the caller's reply is gone, hence the capture by value.
  res.set_chunked_content_provider(reply.content_type.c_str(), [this, reply](std::size_t, httplib::DataSink& sink) {
    hold(reply.body_delay);
    sink.write(reply.body.data(), reply.body.size());
    sink.done();
    return true;
  });
}

std::string FakeOllama::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOllama::set_alive(Reply reply) {
  std::lock_guard g(mutex_);
  alive_ = std::move(reply);
}

void FakeOllama::set_models(std::vector<std::string> names) {
  set_tags(Reply{200, tags_body(names), "application/json", {}, {}});
}

void FakeOllama::set_tags(Reply reply) {
  std::lock_guard g(mutex_);
  tags_ = std::move(reply);
}

void FakeOllama::queue_generate(Reply reply) {
  std::lock_guard g(mutex_);
  generate_queue_.push_back(std::move(reply));
}

void FakeOllama::set_generate(std::function<Reply(const std::string& prompt)> handler) {
  std::lock_guard g(generate_mutex_);
  generate_ = std::move(handler);
}

FakeOllama::Reply FakeOllama::generated(std::string_view text) {
  nlohmann::json body = {{"model", "llama3.1:8b"},
                         {"created_at", "2026-01-05T10:00:00.000000Z"},
                         {"response", std::string(text)},
                         {"done", true},
                         {"context", {1, 2, 3}}};
  return Reply{200, body.dump(), "application/json; charset=utf-8", {}, {}};
}

std::vector<FakeOllama::Received> FakeOllama::received() const {
  std::lock_guard g(mutex_);
  return received_;
}

std::size_t FakeOllama::count(std::string_view path) const {
  std::lock_guard g(mutex_);
  std::size_t n = 0;
  for (const auto& r : received_) n += r.path == path;
  return n;
}

// Gives one entry per generate request, in order of arrival; an unreadable body gives an empty
// string, so positions still match the requests.
std::vector<std::string> FakeOllama::prompts() const {
  std::vector<std::string> out;
  for (const auto& r : received()) {
    if (r.path != "/api/generate") continue;
    try {
      out.push_back(nlohmann::json::parse(r.body).at("prompt").get<std::string>());
    } catch (const std::exception&) {
      out.emplace_back();
    }
  }
  return out;
}

void FakeOllama::stop() {
  {
    // Setting the flag under the mutex keeps a hold() that is just about to wait from missing the
    // wake-up.
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
}

std::string unused_base_url() {
  // The server is destroyed on return, after its address has been copied out.
  FakeOllama closed;
  return closed.base_url();
}

}  // namespace kivo::testing
