#include "commands/dispatcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <thread>

#include "app.h"
#include "commands/call.h"
#include "commands/summary.h"
#include "platform/fake/fake_audio.h"
#include "recorder.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call;
using testing::rejection;
using testing::resolved;

struct Threads {
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  void note() {
    std::lock_guard g(mutex);
    seen.push_back(std::this_thread::get_id());
  }
};

TEST(Dispatcher, HandlesOnlyTheNamesInItsTableByteForByte) {
  Table table;
  table.add(sync_command("get_config", [] { return true; }));
  Dispatcher d(std::make_shared<AppState>(AppConfig{}), nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  int answered = 0;
  for (std::string_view name : {"get_Config", "GET_CONFIG", "get_config ", " get_config", "getConfig", "", "get"}) {
    EXPECT_FALSE(d.invoke_handler(name, "{}", [&](Outcome) { ++answered; })) << name;
  }
  EXPECT_EQ(answered, 0);
  EXPECT_TRUE(d.invoke_handler("get_config", "{}", [&](Outcome o) {
    ++answered;
    EXPECT_EQ(resolved(o), "true");
  }));
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(command_not_found_text("get_Config"), "Command get_Config not found");
}

TEST(Dispatcher, AnswersASynchronousCommandOnTheCallersThreadBeforeReturning) {
  Threads threads;
  Table table;
  table.add(sync_command("here", [&] { threads.note(); }));
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  std::optional<Outcome> answer;
  std::thread::id answered_on;
  ASSERT_TRUE(d.invoke_handler("here", "", [&](Outcome o) {
    answer = std::move(o);
    answered_on = std::this_thread::get_id();
  }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(resolved(*answer), "null");
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  ASSERT_EQ(threads.seen.size(), 1u);
  EXPECT_EQ(threads.seen[0], std::this_thread::get_id());
}

TEST(Dispatcher, RunsAsynchronousCommandsOnThePoolAndAnswersThemInTheOrderTheyEnd) {
  Threads threads;
  std::latch second_done(1);
  Table table;
  table.add(async_command("slow", [&] {
    threads.note();
    second_done.wait();
    return std::string("slow");
  }));
  table.add(async_command("quick", [&] {
    threads.note();
    return std::string("quick");
  }));
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 2, .table = &table});

  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](Outcome o) {
    std::lock_guard g(mutex);
    order.push_back(resolved(o));
  };
  ASSERT_TRUE(d.invoke_handler("slow", "{}", record));
  {
    std::lock_guard g(mutex);
    EXPECT_TRUE(order.empty()) << "an asynchronous call returns before it is answered";
  }
  auto quick = call(d, "quick");
  EXPECT_EQ(resolved(quick), "\"quick\"");
  second_done.count_down();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard g(mutex);
      if (!order.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard g(mutex);
  EXPECT_EQ(order, std::vector<std::string>{"\"slow\""});
  std::lock_guard t(threads.mutex);
  for (auto id : threads.seen) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Dispatcher, ABodyThatThrowsIsRejectedWithTheExceptionsTextAndTheNextCallGoesOn) {
  Table table;
  table.add(sync_command("boom", []() -> bool { throw std::runtime_error("disk on fire"); }));
  table.add(async_command("boom_later", []() -> bool { throw std::runtime_error("network on fire"); }));
  table.add(sync_command("odd", []() -> bool { throw 42; }));
  table.add(sync_command("fine", [] { return std::string("ok"); }));
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  log::Capture logs;
  EXPECT_EQ(rejection(call(d, "boom")), "disk on fire");
  EXPECT_EQ(rejection(call(d, "boom_later")), "network on fire");
  EXPECT_EQ(rejection(call(d, "odd")), "Command odd failed");
  EXPECT_EQ(resolved(call(d, "fine")), "\"ok\"");
  EXPECT_TRUE(logs.contains(log::Level::err, "kivo_lib::commands", "Command boom failed: disk on fire"));
}

TEST(Dispatcher, AResponderThatThrowsDoesNotReachTheCaller) {
  Table table;
  table.add(sync_command("now", [] {}));
  table.add(async_command("later", [] {}));
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  std::atomic<int> calls{0};
  auto throwing = [&](Outcome) {
    ++calls;
    throw std::runtime_error("page gone");
  };
  EXPECT_NO_THROW(d.invoke_handler("now", "{}", throwing));
  EXPECT_NO_THROW(d.invoke_handler("later", "{}", throwing));
  EXPECT_NO_THROW(d.invoke_handler("now", "{}", Responder{}));
  EXPECT_EQ(resolved(call(d, "later")), "null");
  EXPECT_EQ(calls.load(), 2);
}

TEST(Dispatcher, ClosingAnswersEveryAsynchronousAndBlockingCallStillWaiting) {
  Table table;
  table.add(async_command("nap", [] {
    std::this_thread::sleep_for(20ms);
    return true;
  }));
  table.add(blocking_command("long_nap", [] {
    std::this_thread::sleep_for(20ms);
    return true;
  }));
  std::atomic<int> answered{0};
  {
    Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .blocking_threads = 1, .table = &table});
    for (int i = 0; i < 4; ++i) {
      for (std::string_view name : {"nap", "long_nap"}) {
        ASSERT_TRUE(d.invoke_handler(name, "{}", [&](Outcome o) {
          if (o && *o == "true") ++answered;
        }));
      }
    }
  }
  EXPECT_EQ(answered.load(), 8);
}

// A gate the bodies of a test wait at; it counts who arrived.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool open = false;
  void pass() {
    std::unique_lock g(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(g, 30s, [this] { return open; });
  }
  bool wait_arrived(int n) {
    std::unique_lock g(mutex);
    return changed.wait_for(g, 30s, [&] { return arrived >= n; });
  }
  int count() {
    std::lock_guard g(mutex);
    return arrived;
  }
  void let_through() {
    std::lock_guard g(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(Dispatcher, ABlockingCallRunsWhileEveryPoolThreadIsTaken) {
  Gate pool_work;
  Threads threads;
  Table table;
  table.add(async_command("short", [&] { pool_work.pass(); }));
  table.add(blocking_command("long", [&] {
    threads.note();
    return std::string("done");
  }));
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 2, .table = &table});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(d.invoke_handler("short", "{}", [](Outcome) {}));
  ASSERT_TRUE(pool_work.wait_arrived(2));
  EXPECT_EQ(resolved(call(d, "long")), "\"done\"");
  pool_work.let_through();
  std::lock_guard g(threads.mutex);
  ASSERT_EQ(threads.seen.size(), 1u);
  EXPECT_NE(threads.seen[0], std::this_thread::get_id());
}

TEST(Dispatcher, BlockingCallsBeyondTheLimitWaitForOneToEndAndAllAreAnswered) {
  Gate gate;
  Table table;
  table.add(blocking_command("wait", [&] { gate.pass(); }));
  std::atomic<int> answered{0};
  {
    Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .blocking_threads = 3, .table = &table});
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(d.invoke_handler("wait", "{}", [&](Outcome o) {
        if (o) ++answered;
      }));
    }
    ASSERT_TRUE(gate.wait_arrived(3));
    EXPECT_EQ(gate.count(), 3) << "only three run at once";
    EXPECT_EQ(answered.load(), 0);
    gate.let_through();
  }
  EXPECT_EQ(gate.count(), 5);
  EXPECT_EQ(answered.load(), 5);
}

TEST(Dispatcher, BodiesGetTheOneSharedStateAndTheHandle) {
  auto shared = std::make_shared<AppState>(AppConfig{});
  auto handle = std::make_shared<kivo::testing::FakeAppHandle>();
  Table table;
  table.add(sync_command(
      "touch",
      [&](std::shared_ptr<AppState> s, std::shared_ptr<AppHandle> a) {
        a->emit("touched", json::Ordered(s.get() == shared.get()));
      },
      state(), app_handle()));
  Dispatcher d(shared, handle, DispatcherOptions{.pool_threads = 1, .table = &table});
  EXPECT_EQ(resolved(call(d, "touch", R"({"state":"ignored","appHandle":1})")), "null");
  auto events = handle->events_named("touched");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::Ordered(true));
}

// A language-model server as a real one is while it works on other requests: the probe and the
// model list answer at once, and each generation is answered only after `answer_after` (120 s),
// unless the server is let go first, when every generation is refused at once.
class SlowModelServer {
 public:
  explicit SlowModelServer(std::chrono::seconds answer_after) : answer_after_(answer_after) {
    // A thread per waiting request, as a server that queues generations still accepts them.
    server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("Ollama is running", "text/plain; charset=utf-8");
    });
    server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[{"name":"llama3.1:8b","model":"llama3.1:8b","size":4661224676}]})",
                      "application/json");
    });
    server_.Post("/api/generate", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock g(mutex_);
      ++generating_;
      changed_.notify_all();
      changed_.wait_for(g, answer_after_, [this] { return let_go_; });
      if (let_go_) {
        res.status = 503;
        res.set_content("shutting down", "text/plain");
        return;
      }
      res.set_content(R"({"model":"llama3.1:8b","response":"SUMMARY:\n- Friday.\n\nACTION ITEMS:\n","done":true})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~SlowModelServer() {
    let_go();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_generating(int n) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, 30s, [&] { return generating_ >= n; });
  }
  void let_go() {
    std::lock_guard g(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  std::chrono::seconds answer_after_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int generating_ = 0;
  bool let_go_ = false;
};

platform::fake::FakeEndpointScript endpoint(std::string id, platform::AudioDirection dir) {
  platform::fake::FakeEndpointScript s;
  s.info = {id, id, dir};
  s.format = {16000, 1};
  s.end = 200ms;
  for (int i = 0; i < 10; ++i) s.packets.push_back({std::chrono::milliseconds(20 * i), 320, false, 0.25f, {}});
  return s;
}

// The application's own start, stop and summary commands, with their kinds from the table and
// the production limits; only the summary's server address is the slow fake's.
class RecordingControlBesideSummaries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto audio = std::make_shared<platform::fake::FakeAudioSystem>();
    audio->add_endpoint(endpoint("speaker", platform::AudioDirection::Output));
    audio->add_endpoint(endpoint("mic", platform::AudioDirection::Input));
    audio->set_defaults("speaker", "mic");
    RecorderEnvironment env;
    env.ffmpeg.program = [] { return kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh"; };
    env.make_audio = [audio](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                             const std::optional<std::string>& md) {
      return std::make_unique<audio::AudioCapture>(s, m, sd, md, audio);
    };
    AppConfig config;
    config.storage_dir = storage.path();
    state = std::make_shared<AppState>(config, new_recorder(std::move(env)));
    fs::create_directories(storage / "recordings" / kCall);
    kivo::testing::write_text(storage / "recordings" / kCall / "transcript.json",
                              R"({"segments":[{"start":0.0,"end":2.0,"text":"Shall we ship on Friday?",)"
                              R"("speaker":"remote"}],"language":"en","model":"base"})");

    const Command* summary = command_table().find("generate_summary");
    ASSERT_NE(summary, nullptr);
    SummaryServices services;
    services.ollama_base_url = server.base_url();
    table.add(detail::make_command(
        "generate_summary", summary->runs,
        [services](const std::shared_ptr<AppState>& s, const std::shared_ptr<AppHandle>& a, const std::string& d) {
          return generate_summary(s, a, d, services);
        },
        commands::state(), app_handle(), text("dirName")));
    for (const char* name : {"start_recording", "stop_recording"}) {
      const Command* c = command_table().find(name);
      ASSERT_NE(c, nullptr) << name;
      table.add(*c);
    }
    dispatcher = std::make_unique<Dispatcher>(state, handle, DispatcherOptions{.table = &table});
  }
  // The summaries are refused at once, so closing the dispatcher waits for no generation.
  void TearDown() override {
    server.let_go();
    dispatcher.reset();
    if (state && state->recorder) state->recorder->wait_for_captures_stopped(10s);
    // The stopped recording's tracks are encoded before its folder goes.
    if (stopped_one) handle->wait_for_event("encoding-status", 2, 30s);
  }

  // Waits for the answer of one call, at most `limit`.
  std::optional<Outcome> answer_of(std::string_view name, std::string_view args, std::chrono::seconds limit) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    if (!dispatcher->invoke_handler(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); })) {
      return std::nullopt;
    }
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  static constexpr const char* kCall = "2026-01-05_10-00-00_Teams";
  kivo::testing::TempDir storage;
  SlowModelServer server{120s};
  std::shared_ptr<AppState> state;
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
  Table table;
  std::unique_ptr<Dispatcher> dispatcher;
  bool stopped_one = false;
};

TEST_F(RecordingControlBesideSummaries, TwentySummariesWaitingOnTheServerHoldUpNeitherStartNorStop) {
  // The summaries are answered in TearDown, after this body has returned: the count they add to
  // must outlive it.
  auto summaries_answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(dispatcher->invoke_handler("generate_summary", std::string(R"({"dirName":")") + kCall + R"("})",
                                           [summaries_answered](Outcome) { ++*summaries_answered; }));
  }
  ASSERT_TRUE(server.wait_generating(20)) << "all twenty summaries are waiting for their generation";

  auto started = answer_of("start_recording", "{}", 30s);
  ASSERT_TRUE(started) << "start_recording was not answered while the summaries wait";
  EXPECT_EQ(resolved(*started), "null");
  auto stopped = answer_of("stop_recording", "{}", 30s);
  ASSERT_TRUE(stopped) << "stop_recording was not answered while the summaries wait";
  ASSERT_TRUE(*stopped) << stopped->error();
  stopped_one = true;
  EXPECT_EQ(summaries_answered->load(), 0) << "the generations are all still under way";
}

}  // namespace
}  // namespace kivo::commands
