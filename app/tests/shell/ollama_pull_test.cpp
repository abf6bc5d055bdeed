#include "shell/ollama_pull.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "network_log.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;

// A stand-in Ollama server on a free loopback port, answering "/api/pull" as told.
class FakeOllama {
 public:
  explicit FakeOllama(int status) {
    server_.Post("/api/pull", [this, status](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mutex_);
        body_ = req.body;
        content_type_ = req.get_header_value("Content-Type");
        held_.wait(lock, [this] { return !hold_; });
      }
      res.status = status;
      res.set_content(R"({"status":"success"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeOllama() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    held_.notify_all();
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  std::string content_type() {
    std::lock_guard lock(mutex_);
    return content_type_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable held_;
  bool hold_ = false;
  std::string body_, content_type_;
};

TEST(OllamaPull, SendsTheModelAsJsonAndLogsTheAnswer) {
  network_log_clear();
  FakeOllama ollama(200);
  auto status = pull_ollama_model({.base_url = ollama.base()}, "phi3:mini");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(nlohmann::json::parse(ollama.body()), (nlohmann::json{{"name", "phi3:mini"}, {"stream", false}}));
  EXPECT_EQ(ollama.content_type(), "application/json");
  auto log = network_log_snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].destination, ollama.base() + "/api/pull");
  EXPECT_EQ(log[0].purpose, "AI model download (localhost)");
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].status, 200);
}

TEST(OllamaPull, HandsBackAStatusOutsideSuccessForThePageToJudge) {
  network_log_clear();
  FakeOllama ollama(500);
  auto status = pull_ollama_model({.base_url = ollama.base()}, "phi3:mini");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 500);
  EXPECT_EQ(network_log_snapshot().at(0).status, 500);
}

TEST(OllamaPull, KeepsAModelNameWithQuotesInsideTheJsonString) {
  FakeOllama ollama(200);
  ASSERT_TRUE(pull_ollama_model({.base_url = ollama.base()}, R"(x", "stream": true, "y)").has_value());
  auto body = nlohmann::json::parse(ollama.body());
  EXPECT_EQ(body["name"], R"(x", "stream": true, "y)");
  EXPECT_EQ(body["stream"], false);
}

TEST(OllamaPull, FailsWithoutAServerAndStillLogsTheAttempt) {
  network_log_clear();
  std::string base;
  {
    FakeOllama gone(200);
    base = gone.base();
  }
  auto status = pull_ollama_model({.base_url = base}, "phi3:mini");
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("Failed to connect to Ollama: ")) << status.error();
  auto log = network_log_snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, std::nullopt);
}

TEST(OllamaPull, GivesUpAtItsTimeLimit) {
  FakeOllama ollama(200);
  ollama.hold();
  auto status = pull_ollama_model({.base_url = ollama.base(), .time_limit = 300ms}, "phi3:mini");
  ollama.release();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("Failed to connect to Ollama: ")) << status.error();
}

TEST(OllamaPull, RefusesAnEmptyOrOverlongName) {
  EXPECT_FALSE(pull_ollama_model({.base_url = "http://127.0.0.1:1"}, "").has_value());
  EXPECT_FALSE(pull_ollama_model({.base_url = "http://127.0.0.1:1"}, std::string(300, 'a')).has_value());
}

}  // namespace
}  // namespace kivo::shell
