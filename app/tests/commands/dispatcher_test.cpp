#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "app.h"
#include "commands/call.h"
#include "support/fake_app_handle.h"
#include "util/log.h"

namespace kivo::commands {
namespace {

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

TEST(Dispatcher, ClosingAnswersEveryAsynchronousCallStillWaiting) {
  Table table;
  table.add(async_command("nap", [] {
    std::this_thread::sleep_for(20ms);
    return true;
  }));
  std::atomic<int> answered{0};
  {
    Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(d.invoke_handler("nap", "{}", [&](Outcome o) {
        if (o && *o == "true") ++answered;
      }));
    }
  }
  EXPECT_EQ(answered.load(), 4);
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

}  // namespace
}  // namespace kivo::commands
