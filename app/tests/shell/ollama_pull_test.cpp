#include "shell/ollama_pull.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "network_log.h"
#include "support/test_support.h"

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
        ++pulls_;
        arrived_.notify_all();
        held_.wait(lock, [this] { return !hold_; });
      }
      res.status = status;
      res.set_content(R"({"status":"success"})", "application/json");
    });
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("Ollama is running", "text/plain; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kivo::testing::wait_until_serving(base() + "/");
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
  int pulls() {
    std::lock_guard lock(mutex_);
    return pulls_;
  }
  bool wait_pulls(int n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 60s, [&] { return pulls_ >= n; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable held_, arrived_;
  bool hold_ = false;
  int pulls_ = 0;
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

// Counts the answers of many callers and tells when all have come.
class Answers {
 public:
  OllamaPulls::Answer callback() {
    return [this](std::expected<int, std::string> r) {
      std::lock_guard g(mutex_);
      if (r) {
        ++statuses_[*r];
      } else {
        ++refusals_[r.error()];
      }
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, 60s, [&] { return count_locked() >= n; });
  }
  std::size_t with_status(int status) {
    std::lock_guard g(mutex_);
    return statuses_[status];
  }
  std::size_t refused(const std::string& text) {
    std::lock_guard g(mutex_);
    return refusals_[text];
  }
  std::size_t count() {
    std::lock_guard g(mutex_);
    return count_locked();
  }

 private:
  std::size_t count_locked() const {
    std::size_t n = 0;
    for (const auto& [_, c] : statuses_) n += c;
    for (const auto& [_, c] : refusals_) n += c;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::size_t> statuses_;
  std::map<std::string, std::size_t> refusals_;
};

TEST(OllamaPulls, ACallForAModelBeingPulledJoinsItAndHearsItsOneAnswer) {
  FakeOllama ollama(200);
  ollama.hold();
  OllamaPulls pulls({.base_url = ollama.base()});
  Answers answers;
  pulls.pull("phi3:mini", answers.callback());
  ASSERT_TRUE(ollama.wait_pulls(1));
  pulls.pull("phi3:mini", answers.callback());
  pulls.pull("phi3:mini", answers.callback());
  EXPECT_EQ(answers.count(), 0u) << "the joined callers wait for the pull";
  EXPECT_EQ(pulls.running(), 1u);
  ollama.release();
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.with_status(200), 3u);
  EXPECT_EQ(ollama.pulls(), 1);
  // The model is pulled again when asked after the pull ended.
  pulls.pull("phi3:mini", answers.callback());
  ASSERT_TRUE(answers.wait_for(4));
  EXPECT_EQ(ollama.pulls(), 2);
}

TEST(OllamaPulls, RefusesANewModelWhileTheCapIsRunningAndAnInvalidNameAtOnce) {
  FakeOllama ollama(200);
  ollama.hold();
  OllamaPulls pulls({.base_url = ollama.base()}, {.at_once = 2});
  Answers answers;
  pulls.pull("phi3:mini", answers.callback());
  pulls.pull("llama3.1:8b", answers.callback());
  ASSERT_TRUE(ollama.wait_pulls(2));
  pulls.pull("mistral", answers.callback());
  pulls.pull("", answers.callback());
  EXPECT_EQ(answers.refused(kTooManyPulls), 1u) << "answered on the caller's thread, before pull returned";
  EXPECT_EQ(answers.refused("Invalid model name"), 1u);
  ollama.release();
  ASSERT_TRUE(answers.wait_for(4));
  EXPECT_EQ(answers.with_status(200), 2u);
  EXPECT_EQ(ollama.pulls(), 2);
}

// A page that asks again and again while a large model comes in, against a server that holds
// every pull: the process keeps a thread and a connection per running pull, not per call.
TEST(OllamaPulls, AFloodOfCallsKeepsThreadsAndDescriptorsBounded) {
  FakeOllama ollama(200);
  ollama.hold();
  const OllamaPullLimits limits{.at_once = 2, .joined = 8000};
  OllamaPulls pulls({.base_url = ollama.base()}, limits);
  const std::size_t threads_before = kivo::testing::thread_count();
  const std::size_t descriptors_before = kivo::testing::descriptor_count();
  Answers answers;
  constexpr int kCalls = 7000;
  for (int i = 0; i < kCalls; ++i) pulls.pull("phi3:mini", answers.callback());
  for (int i = 0; i < 50; ++i) pulls.pull("model-" + std::to_string(i), answers.callback());
  ASSERT_TRUE(ollama.wait_pulls(2));
  const std::size_t threads = kivo::testing::thread_count();
  const std::size_t descriptors = kivo::testing::descriptor_count();
  std::printf("threads %zu -> %zu, descriptors %zu -> %zu\n", threads_before, threads, descriptors_before, descriptors);
  // Each pull: its thread; its connection's two ends (the fake serves it in this process) and
  // the HTTP client's own wake-up pair.
  EXPECT_LE(threads, threads_before + limits.at_once);
  EXPECT_LE(descriptors, descriptors_before + 4 * limits.at_once);
  EXPECT_EQ(answers.refused(kTooManyPulls), 49u);
  EXPECT_EQ(pulls.running(), 2u);
  ollama.release();
  ASSERT_TRUE(answers.wait_for(kCalls + 50));
  EXPECT_EQ(answers.with_status(200), static_cast<std::size_t>(kCalls) + 1);
  EXPECT_EQ(ollama.pulls(), 2);
}

TEST(OllamaPulls, CallersBeyondTheJoinedLimitAreToldThePullIsRunning) {
  FakeOllama ollama(200);
  ollama.hold();
  OllamaPulls pulls({.base_url = ollama.base()}, {.at_once = 2, .joined = 3});
  Answers answers;
  for (int i = 0; i < 5; ++i) pulls.pull("phi3:mini", answers.callback());
  EXPECT_EQ(answers.refused(kPullAlreadyRunning), 2u);
  ollama.release();
  ASSERT_TRUE(answers.wait_for(5));
  EXPECT_EQ(answers.with_status(200), 3u);
}

TEST(OllamaPulls, APullWithoutAServerAnswersEveryJoinedCallerWithTheFailure) {
  std::string base;
  {
    FakeOllama gone(200);
    base = gone.base();
  }
  OllamaPulls pulls({.base_url = base});
  Answers answers;
  for (int i = 0; i < 3; ++i) pulls.pull("phi3:mini", answers.callback());
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.with_status(200), 0u);
  EXPECT_EQ(pulls.running(), 0u);
}

}  // namespace
}  // namespace kivo::shell
