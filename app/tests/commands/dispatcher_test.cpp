/*
 * Drives a command dispatcher from the outside: a test fills a table with named commands, sends
 * calls through `invoke_handler` with a responder, and checks which thread ran the body, when the
 * answer came and what text it held. The first tests use small made-up commands, held at gates so
 * that the order of events is fixed. The later ones send the application's own commands against
 * temporary recordings, a fake audio system and a local HTTP server in place of a language model.
 * Locals that command bodies capture by reference, and the table the options point to, are
 * declared before the dispatcher, so they outlive it while it closes.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include "ai/summariser.h"
#include "app.h"
#include "commands/call.h"
#include "commands/lanes.h"
#include "commands/summary.h"
#include "platform/fake/fake_audio.h"
#include "recorder.h"
#include "storage/recording.h"
#include "storage/transcript.h"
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

// Collects the id of the thread each body ran on, to be compared with the test's own thread. The
// lock is needed because bodies on different pool threads may note at the same moment.
struct Threads {
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  void note() {
    std::lock_guard g(mutex);
    seen.push_back(std::this_thread::get_id());
  }
};

// Lookup is an exact match: another case, a space at either end, a prefix and the empty name all
// miss. A miss is reported by `invoke_handler` returning false, and the responder is then not
// called, so `answered` stays 0 until the one exact name is sent.
TEST(Dispatcher, HandlesOnlyTheNamesInItsTableByteForByte) {
  Table table;
  table.add(sync_command("get_config", [] { return true; }));
  Dispatcher d(std::make_shared<AppState>(AppConfig{}), nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  int answered = 0;
  for (std::string_view name : {"get_Config", "GET_CONFIG", "get_config ", " get_config", "getConfig", "", "get"}) {
    EXPECT_FALSE(d.invoke_handler(name, "{}", [&](Outcome) { ++answered; })) << name;
  }
  EXPECT_EQ(answered, 0);
  // An answer is JSON text, so the body's C++ `true` arrives as the four letters `true`.
  EXPECT_TRUE(d.invoke_handler("get_config", "{}", [&](Outcome o) {
    ++answered;
    EXPECT_EQ(resolved(o), "true");
  }));
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(command_not_found_text("get_Config"), "Command get_Config not found");
}

// A synchronous command runs its body and its responder inside `invoke_handler`. The arguments
// here are an empty string instead of `{}`, which a command without parameters accepts, and a body
// that returns nothing is answered with `null`.
TEST(Dispatcher, AnswersASynchronousCommandOnTheCallersThreadBeforeReturning) {
  Threads threads;
  Table table;
  table.add(sync_command("here", [&] { threads.note(); }));
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  std::optional<Outcome> answer;
  std::thread::id answered_on;
  // The responder writes plain locals without a lock, which is right only because it runs on this
  // thread before the call returns.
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

// `slow` is sent first but waits on the latch, which is counted down only after `quick` has been
// answered. That takes two pool threads: with one, `quick` would queue behind `slow` and neither
// could end.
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
    // `slow` cannot have ended yet, since its latch is still closed; the lock is there because its
    // responder runs on another thread.
    std::lock_guard g(mutex);
    EXPECT_TRUE(order.empty()) << "an asynchronous call returns before it is answered";
  }
  auto quick = call(d, "quick");
  EXPECT_EQ(resolved(quick), "\"quick\"");
  second_done.count_down();
  // Polls for up to 1000 times 5 ms, about five seconds. The lock is dropped before each sleep, or
  // `record` could not get in to add the answer.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard g(mutex);
      if (!order.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard g(mutex);
  // Only `slow` shows up here, because `quick` was answered through the responder of the `call`
  // helper and not through `record`.
  EXPECT_EQ(order, std::vector<std::string>{"\"slow\""});
  std::lock_guard t(threads.mutex);
  for (auto id : threads.seen) EXPECT_NE(id, std::this_thread::get_id());
}

// A standard exception rejects the call with its `what()` text, whether the body ran on the
// caller's thread or on the pool. Something thrown that is no standard exception, such as the
// integer 42, carries no text, so the rejection is built from the command's name.
TEST(Dispatcher, ABodyThatThrowsIsRejectedWithTheExceptionsTextAndTheNextCallGoesOn) {
  Table table;
  table.add(sync_command("boom", []() -> bool { throw std::runtime_error("disk on fire"); }));
  table.add(async_command("boom_later", []() -> bool { throw std::runtime_error("network on fire"); }));
  table.add(sync_command("odd", []() -> bool { throw 42; }));
  table.add(sync_command("fine", [] { return std::string("ok"); }));
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  // Set up before the first call so that the line logged for `boom` falls within the capture.
  log::Capture logs;
  EXPECT_EQ(rejection(call(d, "boom")), "disk on fire");
  EXPECT_EQ(rejection(call(d, "boom_later")), "network on fire");
  EXPECT_EQ(rejection(call(d, "odd")), "Command odd failed");
  EXPECT_EQ(resolved(call(d, "fine")), "\"ok\"");
  EXPECT_TRUE(logs.contains(log::Level::err, "kivo_lib::commands", "Command boom failed: disk on fire"));
}

// An exception from a responder must escape neither into the caller of `invoke_handler` nor out of
// a pool thread, where it would end the process.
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
  // An empty responder is accepted too: the command runs and there is simply nobody to tell.
  EXPECT_NO_THROW(d.invoke_handler("now", "{}", Responder{}));
  // With a single pool thread, an answer here shows that the thread outlived the responder that
  // threw. It also means the earlier `later` call is over, so `calls` can be read as 2: one for
  // `now`, one for `later`.
  EXPECT_EQ(resolved(call(d, "later")), "null");
  EXPECT_EQ(calls.load(), 2);
}

// Destroying the dispatcher is what closes it, and that must run the queued calls to their end
// instead of dropping them.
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
    // One thread of each kind and bodies of 20 ms leave calls queued when the scope ends. Four
    // rounds of two names make eight answers, and the destructor has to see them all delivered
    // before `answered` is read.
    Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .blocking_threads = 1, .table = &table});
    for (int i = 0; i < 4; ++i) {
      for (std::string_view name : {"nap", "long_nap"}) {
        ASSERT_TRUE(d.invoke_handler(name, "{}", [&](Outcome o) {
          // Counting only `true` makes sure that the bodies really ran; a call that was merely
          // rejected on closing would not count.
          if (o && *o == "true") ++answered;
        }));
      }
    }
  }
  EXPECT_EQ(answered.load(), 8);
}

// A gate the bodies of a test wait at; it counts who arrived.
struct Gate {
  // Guards `arrived` and `open`.
  std::mutex mutex;
  // Bodies waiting for `open` and tests waiting for arrivals share this one variable, so it is
  // signalled with `notify_all`: waking a single waiter could pick one whose condition still does
  // not hold.
  std::condition_variable changed;
  int arrived = 0;
  bool open = false;
  // The arrival is counted before the wait, so `wait_arrived` sees bodies that are held inside.
  // The wait ends after 30 s even if the gate stays shut, so that a test that stops early does not
  // hang in the dispatcher's destructor, which waits for its bodies.
  void pass() {
    std::unique_lock g(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(g, 30s, [this] { return open; });
  }
  // Returns true as soon as at least `n` bodies have come in, and false if that has not happened
  // within 30 s. Use `count` to check that no more than `n` came.
  bool wait_arrived(int n) {
    std::unique_lock g(mutex);
    return changed.wait_for(g, 30s, [&] { return arrived >= n; });
  }
  int count() {
    std::lock_guard g(mutex);
    return arrived;
  }
  // The gate stays open for good: bodies that come later are still counted but do not wait.
  void let_through() {
    std::lock_guard g(mutex);
    open = true;
    changed.notify_all();
  }
};

// Blocking commands have threads apart from the pool's, so a long one can neither be starved by
// short work nor starve it. Here both pool threads sit at the gate while `long` must still be
// answered.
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
  // Without this wait `long` might be sent while a pool thread was still free, and the test would
  // prove nothing.
  ASSERT_TRUE(pool_work.wait_arrived(2));
  EXPECT_EQ(resolved(call(d, "long")), "\"done\"");
  pool_work.let_through();
  std::lock_guard g(threads.mutex);
  ASSERT_EQ(threads.seen.size(), 1u);
  EXPECT_NE(threads.seen[0], std::this_thread::get_id());
}

// Five calls meet three blocking threads: three bodies reach the gate, two stay queued, and the
// queued ones run once the gate opens.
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
    // Must come before the scope ends; otherwise the destructor would sit waiting for the bodies
    // until the gate's own 30 s ran out.
    gate.let_through();
  }
  EXPECT_EQ(gate.count(), 5);
  EXPECT_EQ(answered.load(), 5);
}

// Parameters declared with `state()` and `app_handle()` are filled by the dispatcher and not from
// the call's arguments, even when the arguments hold keys of the same names, as they do here.
TEST(Dispatcher, BodiesGetTheOneSharedStateAndTheHandle) {
  auto shared = std::make_shared<AppState>(AppConfig{});
  auto handle = std::make_shared<kivo::testing::FakeAppHandle>();
  Table table;
  table.add(sync_command(
      "touch",
      [&](std::shared_ptr<AppState> s, std::shared_ptr<AppHandle> a) {
        // Compares addresses, so a payload of `true` proves that the body got the very object the
        // dispatcher was given and not a copy.
        a->emit("touched", json::Ordered(s.get() == shared.get()));
      },
      state(), app_handle()));
  Dispatcher d(shared, handle, DispatcherOptions{.pool_threads = 1, .table = &table});
  EXPECT_EQ(resolved(call(d, "touch", R"({"state":"ignored","appHandle":1})")), "null");
  auto events = handle->events_named("touched");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::Ordered(true));
}

// Generation commands have their own threads and a bounded queue. With one thread and two waiting
// places three calls are taken, and the fourth is rejected within `invoke_handler` itself.
TEST(Dispatcher, GenerationsRunInALineOfTheirOwnAndOneBeyondItsWaitingPlacesIsRefusedAtOnce) {
  Gate generating;
  Table table;
  table.add(generation_command("generate", [&] { generating.pass(); }));
  table.add(blocking_command("dialog", [] { return std::string("chosen"); }));
  std::atomic<int> answered{0};
  {
    Dispatcher d(nullptr, nullptr,
                 DispatcherOptions{.pool_threads = 1,
                                   .blocking_threads = 1,
                                   .generation_threads = 1,
                                   .generation_waiting = 2,
                                   .table = &table});
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(d.invoke_handler("generate", "{}", [&](Outcome o) {
        if (o) ++answered;
      }));
    }
    ASSERT_TRUE(generating.wait_arrived(1));
    std::optional<Outcome> refused;
    // Written without a lock, since a refusal is delivered on this thread before the call returns.
    ASSERT_TRUE(d.invoke_handler("generate", "{}", [&](Outcome o) { refused = std::move(o); }));
    ASSERT_TRUE(refused.has_value()) << "answered before the call returned";
    EXPECT_EQ(rejection(*refused), kTooManyGenerationsWaiting);
    // There is just one blocking thread, so an answer here shows that the generations do not
    // occupy it.
    EXPECT_EQ(resolved(call(d, "dialog")), "\"chosen\"") << "a blocking command does not wait behind generations";
    EXPECT_EQ(generating.count(), 1) << "one generation at a time";
    generating.let_through();
  }
  // Closing ran the two waiting generations as well. The refused call went to its own responder
  // and is not part of the three.
  EXPECT_EQ(answered.load(), 3);
}

// A command's `admit` function is asked as the call comes in, before it has to wait for a thread.
// An error from it is the rejection, given at once; on success the pointer it returns is held
// until the call has been answered. The test follows the token of the call named `second` through
// waiting, running and letting go.
TEST(Dispatcher, AnAdmissionRefusesACallAtOnceAndWhatItAdmitsIsHeldUntilTheCallIsAnswered) {
  Gate first;
  // Watching through a `weak_ptr` does not keep the token alive, so `expired()` tells whether the
  // dispatcher still holds it. The outer `shared_ptr` lets the admission function, the body and
  // the test look at the same watcher.
  auto admitted = std::make_shared<std::weak_ptr<int>>();
  std::atomic<bool> held_in_body{false};
  Table table;
  // `first` blocks the only generation thread at the gate, which forces `second` to wait in line;
  // `second` then notes whether its token is still held while its own body runs.
  Command c = generation_command(
      "take",
      [&](const std::string& what) {
        if (what == "first") first.pass();
        if (what == "second") held_in_body = !admitted->expired();
      },
      text("what"));
  c.admit = [admitted](const Call& call) -> std::expected<std::shared_ptr<void>, std::string> {
    auto what = take_text(call.args, call.command, "what");
    if (!what) return std::unexpected(what.error());
    if (*what == "no") return std::unexpected(std::string("refused"));
    auto token = std::make_shared<int>(1);
    // Each admitted call gets a token, but only that of `second` is watched.
    if (*what == "second") *admitted = token;
    return token;
  };
  table.add(std::move(c));
  Dispatcher d(nullptr, nullptr,
               DispatcherOptions{.pool_threads = 1, .generation_threads = 1, .generation_waiting = 4, .table = &table});
  ASSERT_TRUE(d.invoke_handler("take", R"({"what":"first"})", [](Outcome) {}));
  // `first` has to be inside its body before `second` is sent, so that `second` is sure to be
  // queued when its token is checked.
  ASSERT_TRUE(first.wait_arrived(1));
  auto second = std::make_shared<std::promise<Outcome>>();
  ASSERT_TRUE(d.invoke_handler("take", R"({"what":"second"})", [second](Outcome o) { second->set_value(o); }));
  EXPECT_FALSE(admitted->expired()) << "held while the call waits";
  std::optional<Outcome> refused;
  ASSERT_TRUE(d.invoke_handler("take", R"({"what":"no"})", [&](Outcome o) { refused = std::move(o); }));
  ASSERT_TRUE(refused.has_value()) << "answered before the call returned";
  EXPECT_EQ(rejection(*refused), "refused");
  std::optional<Outcome> missing;
  // The missing key is found by `take_text` in the admission, so this call too is answered at once
  // although the only generation thread is busy.
  ASSERT_TRUE(d.invoke_handler("take", "{}", [&](Outcome o) { missing = std::move(o); }));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(rejection(*missing), "invalid args `what` for command `take`: command take missing required key what");
  first.let_through();
  auto answer = second->get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(resolved(answer.get()), "null");
  EXPECT_TRUE(held_in_body.load()) << "held while the body ran";
  // The token is let go on another thread shortly after the responder has run, so its end is
  // polled for, up to 12000 times 5 ms, one minute.
  for (int i = 0; i < 12000 && !admitted->expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(admitted->expired()) << "let go once the call was answered";
}

// A language-model server as a real one is while it works on other requests: the probe and the
// model list answer at once, and each generation is answered only after `answer_after` (120 s),
// unless the server is let go first, when every generation is refused at once.
class SlowModelServer {
 public:
  // Registers the handlers, binds, starts listening on a thread of its own and returns only once
  // the server has been seen serving, so that a test can use `base_url()` straight away.
  explicit SlowModelServer(std::chrono::seconds answer_after) : answer_after_(answer_after) {
    // A thread per waiting request, as a server that queues generations still accepts them.
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("Ollama is running", "text/plain; charset=utf-8");
    });
    server_.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models":[{"name":"llama3.1:8b","model":"llama3.1:8b","size":4661224676}]})",
                      "application/json");
    });
    // Counts the request before holding it back, so that `wait_generating` can see it under way.
    // The wait releases the lock, which lets other requests come in and be counted. With an
    // `answer_after` of zero the wait ends at once and the summary is sent.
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
    // Binding comes before the thread starts, so the port the system chose is known by the time
    // `base_url()` is asked for.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    kivo::testing::wait_until_serving(base_url() + "/");
  }
  // The order matters: handlers may still be waiting for up to `answer_after_`, and the listening
  // thread cannot finish before they do. Letting them go first keeps the join short.
  ~SlowModelServer() {
    let_go();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_generating(int n) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, 120s, [&] { return generating_ >= n; });
  }
  // A running total of the requests that ever came in; it does not fall when one is answered.
  int generating() {
    std::lock_guard g(mutex_);
    return generating_;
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
  // Started in the constructor's body, by which time the members declared below it, which the
  // handlers use, are already initialised.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int generating_ = 0;
  bool let_go_ = false;
};

// Answers of calls sent one after another without waiting, kept in the order they were sent.
class Sent {
 public:
  // The future is stored before the call is made, so the answers keep the order of sending however
  // the calls end. The responder shares ownership of the promise, so an answer that comes after
  // this object is gone still has a place to go.
  void send(Dispatcher& d, std::string_view name, std::string args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    answers_.push_back(promise->get_future());
    ASSERT_TRUE(d.invoke_handler(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); }));
  }
  // Every answer, waited for (at most a minute each, far beyond what one takes).
  std::vector<Outcome> answers() {
    std::vector<Outcome> out;
    for (auto& f : answers_) {
      if (f.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "a call was not answered";
        out.push_back(std::unexpected(std::string("no answer")));
        continue;
      }
      out.push_back(f.get());
    }
    // Leaves the object empty, so the same one can be used for another run of calls.
    answers_.clear();
    return out;
  }

 private:
  std::vector<std::future<Outcome>> answers_;
};

// One recording's files changed by the application's own commands through the dispatcher and its
// pool, as the pages send them: many calls back to back.
class OneRecordingsChanges : public ::testing::Test {
 protected:
  // Makes two recordings with the same contents: three action items, none done, and a transcript
  // of three segments spoken by `you`, `Speaker 1` and `Speaker 2`. The expectations in the tests
  // start from these values.
  void SetUp() override {
    AppConfig config;
    config.storage_dir = storage.path();
    state = std::make_shared<AppState>(config);
    for (const auto& name : {kRecording, kOther}) {
      const fs::path folder = storage / kRecordingsDir / name;
      fs::create_directories(folder);
      kivo::testing::write_text(folder / kActionsFile,
                                R"({"generated_at":"2026-01-05T10:30:00+00:00","items":[)"
                                R"({"done":false,"text":"Send the notes"},{"done":false,"text":"Book the room"},)"
                                R"({"done":false,"text":"Ask about Friday"}],"model":"llama3.1:8b","version":1})");
      kivo::testing::write_text(folder / transcription::kTranscriptJsonFile,
                                R"({"segments":[{"start":0.0,"end":2.0,"text":"Hello","speaker":"you"},)"
                                R"({"start":2.0,"end":4.0,"text":"Hi","speaker":"Speaker 1"},)"
                                R"({"start":4.0,"end":6.0,"text":"Friday?","speaker":"Speaker 2"}],)"
                                R"("language":"en","model":"base"})");
    }
    dispatcher = std::make_unique<Dispatcher>(state, handle);
  }

  // For example, `toggle("X", 0, true)` gives `{"dirName":"X","index":0,"done":true}`. The name
  // goes in without escaping, so it must hold no quote or backslash.
  static std::string toggle(const std::string& dir, int index, bool done) {
    return R"({"dirName":")" + dir + R"(","index":)" + std::to_string(index) + R"(,"done":)" +
           (done ? "true" : "false") + "}";
  }
  static std::string named(const std::string& dir) { return R"({"dirName":")" + dir + R"("})"; }
  // The done marks as actions.json holds them.
  std::vector<bool> marks_on_disk(const std::string& dir) {
    auto value = nlohmann::json::parse(kivo::testing::read_text(storage / kRecordingsDir / dir / kActionsFile));
    std::vector<bool> out;
    for (const auto& item : value["items"]) out.push_back(item["done"].get<bool>());
    return out;
  }
  // A rejected call is recorded as a failure and gives an empty list, which cannot equal the three
  // marks a test expects.
  static std::vector<bool> marks_answered(const Outcome& o) {
    std::vector<bool> out;
    if (!o) {
      ADD_FAILURE() << o.error();
      return out;
    }
    const auto value = nlohmann::json::parse(*o);
    for (const auto& item : value["items"]) out.push_back(item["done"].get<bool>());
    return out;
  }

  static constexpr const char* kRecording = "2026-01-05_10-00-00_Teams";
  static constexpr const char* kOther = "2026-01-05_11-00-00_Zoom";
  // Members are destroyed in reverse order, so the dispatcher, declared last, closes and finishes
  // its calls while the folder, the state and the handle are still there.
  kivo::testing::TempDir storage;
  std::shared_ptr<AppState> state;
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
  std::unique_ptr<Dispatcher> dispatcher;
};

// Calls that change one recording must take effect in the order they were received, although the
// pool has several threads. A swapped pair would leave an item marked done, and a read that
// overtook its pair would show a mark that should already be gone.
TEST_F(OneRecordingsChanges, AlternatingTogglesSentBackToBackLeaveEachItemAsItsLastCallSaid) {
  Sent sent;
  // "Done" then "not done" on one item, round after round, and a read right behind each pair.
  for (int round = 0; round < 40; ++round) {
    sent.send(*dispatcher, "toggle_action_item", toggle(kRecording, 0, true));
    sent.send(*dispatcher, "toggle_action_item", toggle(kRecording, 0, false));
    sent.send(*dispatcher, "get_action_items", named(kRecording));
  }
  auto answers = sent.answers();
  // The answers come in threes, as they were sent: two toggles at `i` and `i + 1`, then the read
  // at `i + 2`.
  for (std::size_t i = 0; i < answers.size(); i += 3) {
    ASSERT_EQ(resolved(answers[i]), "null");
    ASSERT_EQ(resolved(answers[i + 1]), "null");
    EXPECT_EQ(marks_answered(answers[i + 2]), (std::vector<bool>{false, false, false})) << "round " << i / 3;
  }
  EXPECT_EQ(marks_on_disk(kRecording), (std::vector<bool>{false, false, false}));

  // Quick clicks over all three items, ending with a mark of each.
  std::vector<bool> last{false, false, false};
  for (int i = 0; i < 300; ++i) {
    // As 7 leaves 1 when divided by 3, the index runs 0, 1, 2, 0 and so on.
    const int index = (i * 7) % 3;
    // The mark flips after each pass over the three items: calls 0 to 2 say done, 3 to 5 not done.
    // The last pass, 297 to 299, has `i / 3` equal to 99, which is odd, so each item ends as not
    // done.
    const bool done = (i / 3) % 2 == 0;
    last[index] = done;
    sent.send(*dispatcher, "toggle_action_item", toggle(kRecording, index, done));
  }
  // Sent behind all 300 toggles, so its answer, the last in the list, has to show the final marks.
  sent.send(*dispatcher, "get_action_items", named(kRecording));
  answers = sent.answers();
  EXPECT_EQ(marks_answered(answers.back()), last);
  EXPECT_EQ(marks_on_disk(kRecording), last);
  // Each call gives its place up just after it has been answered.
  for (int i = 0; i < 20000 && recording_lanes().places() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(recording_lanes().places(), 0u);
}

// The renames form a chain, `Speaker 1` to `Guest 1` to `Guest 2` and on to `Guest 60`. If any two
// ran in the wrong order the chain would break and the last label could not be `Guest 60`. The
// other two speakers must come through unchanged.
TEST_F(OneRecordingsChanges, SpeakerRenamesSentBackToBackApplyInTheOrderTheyWereSent) {
  Sent sent;
  // Each rename names the label the one before gave: out of order, one finds nothing to rename.
  std::string label = "Speaker 1";
  for (int i = 1; i <= 60; ++i) {
    const std::string next = "Guest " + std::to_string(i);
    sent.send(
        *dispatcher, "rename_speaker",
        R"({"dirName":")" + std::string(kRecording) + R"(","oldName":")" + label + R"(","newName":")" + next + R"("})");
    label = next;
  }
  for (const auto& a : sent.answers()) ASSERT_EQ(resolved(a), "null");
  auto transcript = transcription::parse_transcript(
      kivo::testing::read_text(storage / kRecordingsDir / kRecording / transcription::kTranscriptJsonFile));
  ASSERT_TRUE(transcript);
  std::vector<std::string> speakers;
  for (const auto& s : transcript->segments) speakers.push_back(s.speaker.value_or(""));
  EXPECT_EQ(speakers, (std::vector<std::string>{"you", "Guest 60", "Speaker 2"}));
  // The fixture wrote only the JSON transcript, so this text file comes from the renames and has
  // to carry the last label as well.
  EXPECT_NE(kivo::testing::read_text(storage / kRecordingsDir / kRecording / "transcript.txt").find("Guest 60: Hi"),
            std::string::npos);
}

// `hold` occupies the first recording's lane while fifty toggles of that recording pile up behind
// it. A toggle of the other recording and a question about the recorder's state must be answered
// meanwhile.
TEST_F(OneRecordingsChanges, ALongChangeOfOneRecordingHoldsUpNeitherAnotherRecordingNorRecordingControl) {
  Gate long_change;
  Table table;
  table.add(in_lanes(async_command(
                         "hold", [&](const std::string&) { long_change.pass(); }, text("dirName")),
                     lane_of_recording()));
  for (const char* name : {"toggle_action_item", "get_action_items", "get_recording_state"}) {
    table.add(*command_table().find(name));
  }
  // Of the two pool threads `hold` keeps one. If waiting calls used up threads, the fifty toggles
  // would take the other and the calls below would get no answer.
  Dispatcher d(state, handle, DispatcherOptions{.pool_threads = 2, .table = &table});
  Sent held;
  held.send(d, "hold", named(kRecording));
  ASSERT_TRUE(long_change.wait_arrived(1));
  // Far more calls wait behind it than the pool has threads: they wait in the lane, not on them.
  for (int i = 0; i < 50; ++i) held.send(d, "toggle_action_item", toggle(kRecording, 1, i % 2 == 0));

  EXPECT_EQ(resolved(call(d, "toggle_action_item", toggle(kOther, 2, true))), "null");
  EXPECT_EQ(marks_on_disk(kOther), (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(resolved(call(d, "get_recording_state")).starts_with(R"({"state":"idle")"));
  EXPECT_EQ(marks_on_disk(kRecording), (std::vector<bool>{false, false, false})) << "nothing ran past the long one";

  long_change.let_through();
  for (const auto& a : held.answers()) EXPECT_EQ(resolved(a), "null");
  // The loop's last toggle has `i` equal to 49, which is odd, so it asks for not done.
  EXPECT_EQ(marks_on_disk(kRecording), (std::vector<bool>{false, false, false})) << "the last toggle said not done";
}

// A call that names several recordings takes a place in the lane of each. `join` cannot start
// because `hold` is in the first recording's lane, yet it already stands in the second's, so a
// later `touch` of the second has to wait behind it.
TEST_F(OneRecordingsChanges, ACallOfSeveralRecordingsWaitsForEachAndLaterCallsOfThemWaitForIt) {
  Gate first;
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard g(mutex);
    order.push_back(std::move(what));
  };
  Table table;
  table.add(in_lanes(async_command(
                         "hold", [&](const std::string&) { first.pass(); }, text("dirName")),
                     lane_of_recording()));
  table.add(in_lanes(blocking_command(
                         "join", [&](const std::vector<std::string>&) { note("join"); }, text_list("dirNames")),
                     lanes_of_recordings("dirNames")));
  table.add(in_lanes(async_command(
                         "touch", [&](const std::string& dir) { note("touch " + dir); }, text("dirName")),
                     lane_of_recording()));
  // Four pool threads are more than the calls need, so whatever waits here waits for a lane and
  // not for a thread.
  Dispatcher d(state, handle, DispatcherOptions{.pool_threads = 4, .table = &table});
  Sent sent;
  sent.send(d, "hold", named(kRecording));
  ASSERT_TRUE(first.wait_arrived(1));
  // The free recording is named first and the held one second, so the call must wait even though
  // its first lane has nobody in front.
  sent.send(d, "join", R"({"dirNames":[")" + std::string(kOther) + R"(",")" + kRecording + R"("]})");
  sent.send(d, "touch", named(kOther));
  // A third recording shares no lane with the others, so this call goes straight through. Its
  // folder does not exist, which does not matter, as the body only notes the name.
  EXPECT_EQ(resolved(call(d, "touch", named("2026-01-05_12-00-00_Meet"))), "null");
  {
    std::lock_guard g(mutex);
    EXPECT_EQ(order, std::vector<std::string>{"touch 2026-01-05_12-00-00_Meet"})
        << "the join waits for the first recording, and the second recording's call for the join";
  }
  first.let_through();
  for (const auto& a : sent.answers()) EXPECT_EQ(resolved(a), "null");
  std::lock_guard g(mutex);
  EXPECT_EQ(order,
            (std::vector<std::string>{"touch 2026-01-05_12-00-00_Meet", "join", std::string("touch ") + kOther}));
}

// `hold` stands in the recording's lane while a summary of the same recording is generated. The
// summary file must not appear until `hold` has ended, even though the model's reply comes without
// delay.
TEST_F(OneRecordingsChanges, ASummarysFilesAreWrittenInTheRecordingsTurn) {
  // Zero seconds makes the server reply at once, so that only the lane can hold the summary back.
  SlowModelServer server{0s};
  SummaryServices services;
  services.ollama_base_url = server.base_url();
  Gate earlier;
  Table table;
  table.add(generate_summary_command(services));
  table.add(in_lanes(async_command(
                         "hold", [&](const std::string&) { earlier.pass(); }, text("dirName")),
                     lane_of_recording()));
  Dispatcher d(state, handle, DispatcherOptions{.table = &table});
  const fs::path summary = storage / kRecordingsDir / kRecording / kSummaryFile;
  Sent sent;
  sent.send(d, "hold", named(kRecording));
  ASSERT_TRUE(earlier.wait_arrived(1));
  sent.send(d, "generate_summary", named(kRecording));
  // The reply is in and the summary waits for its turn behind the call received before it.
  for (int i = 0; i < 60000 && recording_lanes().places() < 2; ++i) std::this_thread::sleep_for(1ms);
  // Two places are the one of `hold` and the one of the summary, which proves that the summary has
  // reached the lane before the file is looked for.
  ASSERT_EQ(recording_lanes().places(), 2u);
  EXPECT_FALSE(fs::exists(summary));
  earlier.let_through();
  auto answers = sent.answers();
  // `answers[0]` belongs to `hold`, which was sent first.
  EXPECT_EQ(resolved(answers[1]), "null");
  EXPECT_TRUE(fs::exists(summary));
  EXPECT_EQ(handle->events_named("summary-complete").size(), 1u);
}

// A scripted audio device with a short steady signal. A packet of 320 at a rate of 16000 lasts 20
// ms, the same as the spacing of the packets, so the ten of them, starting at 0, 20 and on to 180
// ms, fill the 200 ms up to `end` without a gap.
platform::fake::FakeEndpointScript endpoint(std::string id, platform::AudioDirection dir) {
  platform::fake::FakeEndpointScript s;
  s.info = {id, id, dir};
  s.format = {16000, 1};
  s.end = 200ms;
  for (int i = 0; i < 10; ++i) s.packets.push_back({std::chrono::milliseconds(20 * i), 320, false, 0.25f, {}});
  return s;
}

// Answers of many calls by their text; shared, since calls still under way are answered after a
// test's body has returned.
class Tally {
 public:
  // The responder holds its own reference to the counts, so it may still be called after the
  // `Tally` has been destroyed. Rejections are counted under their own text, and all successful
  // answers together under `resolved`.
  Responder responder() {
    return [shared = shared_](Outcome o) {
      std::lock_guard g(shared->mutex);
      ++shared->by_text[o ? "resolved" : o.error()];
      ++shared->total;
      shared->changed.notify_all();
    };
  }
  std::size_t of(const std::string& text) const {
    std::lock_guard g(shared_->mutex);
    // Looks the text up with `find`, so that asking about an answer nobody gave returns 0 without
    // adding an entry.
    auto it = shared_->by_text.find(text);
    return it == shared_->by_text.end() ? 0 : it->second;
  }
  std::size_t total() const {
    std::lock_guard g(shared_->mutex);
    return shared_->total;
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::size_t> by_text;
    std::size_t total = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Recordings with a transcript each; the application's own summary command against the slow
// fake, and recording control and the user's own long actions as the table has them, all with the
// production limits. Only the server address is the fake's.
class RecordingControlBesideSummaries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto audio = std::make_shared<platform::fake::FakeAudioSystem>();
    audio->add_endpoint(endpoint("speaker", platform::AudioDirection::Output));
    audio->add_endpoint(endpoint("mic", platform::AudioDirection::Input));
    audio->set_defaults("speaker", "mic");
    RecorderEnvironment env;
    env.ffmpeg.program = [] { return kivo::testing::fakes_dir() / "fake_ffmpeg_encoder.sh"; };
    // Each recording gets a capture of its own, while all of them share the one fake audio system;
    // the lambda holds it by `shared_ptr`, so it lives on after `SetUp` returns.
    env.make_audio = [audio](const fs::path& s, const fs::path& m, const std::optional<std::string>& sd,
                             const std::optional<std::string>& md) {
      return std::make_unique<audio::AudioCapture>(s, m, sd, md, audio);
    };
    AppConfig config;
    config.storage_dir = storage.path();
    config.update_check_enabled = false;
    state = std::make_shared<AppState>(config, new_recorder(std::move(env)));
    for (int i = 0; i < kRecordings; ++i) {
      fs::create_directories(storage / "recordings" / recording(i));
      kivo::testing::write_text(storage / "recordings" / recording(i) / "transcript.json",
                                R"({"segments":[{"start":0.0,"end":2.0,"text":"Shall we ship on Friday?",)"
                                R"("speaker":"remote"}],"language":"en","model":"base"})");
    }

    SummaryServices services;
    services.ollama_base_url = server.base_url();
    table.add(generate_summary_command(services));
    const Command* status = command_table().find("check_ollama_status");
    ASSERT_NE(status, nullptr);
    // Keeps the kind of thread the application's table gives this command, `status->runs`, and
    // replaces only the body, so that it asks the fake server.
    table.add(detail::make_command("check_ollama_status", status->runs,
                                   [services] { return check_ollama_status(services); }));
    for (const char* name : {"start_recording", "stop_recording", "check_for_updates", "merge_recordings",
                             "calendar_connect", "pick_storage_folder"}) {
      const Command* c = command_table().find(name);
      ASSERT_NE(c, nullptr) << name;
      table.add(*c);
    }
    // The folder picker is told to answer as if nothing had been chosen, which is why
    // `pick_storage_folder` is expected to resolve to `null`.
    handle->script_folder_reply(std::nullopt);
    // Only the table is set; the thread and queue limits keep their defaults, which the tests read
    // from a fresh `DispatcherOptions`.
    dispatcher = std::make_unique<Dispatcher>(state, handle, DispatcherOptions{.table = &table});
  }
  // The generations are refused at once, so closing the dispatcher waits for none.
  void TearDown() override {
    server.let_go();
    dispatcher.reset();
    // Comes after the dispatcher is closed, when no command can start or stop a recording any
    // more. The checks for null cover a `SetUp` that ended early.
    if (state && state->recorder) state->recorder->wait_for_captures_stopped(60s);
    // The stopped recording's tracks are encoded before its folder goes.
    if (stopped_one) handle->wait_for_event("encoding-status", 2, 120s);
  }

  // The index becomes the minutes, so `recording(3)` is `2026-01-05_10-03-00_Teams` and the names
  // differ for each index below 60.
  static std::string recording(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "2026-01-05_10-%02d-00_Teams", i);
    return name;
  }
  static std::string summary_of(int i) { return R"({"dirName":")" + recording(i) + R"("})"; }

  // The answer of one call, waited for at most `limit` (far beyond what it takes, even on a
  // loaded machine).
  std::optional<Outcome> answer_of(std::string_view name, std::string_view args, std::chrono::seconds limit = 120s) {
    // Returns nothing when no command has that name or when `limit` runs out; a rejection is an
    // answer and is returned as one. The promise is shared so that an answer arriving after the
    // time limit can still be delivered without harm.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    if (!dispatcher->invoke_handler(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); })) {
      return std::nullopt;
    }
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Has to be more than the default `generation_threads` and `generation_waiting` together, or no
  // summary would be refused in the test that fills the line.
  static constexpr int kRecordings = 20;
  kivo::testing::TempDir storage;
  // Ten minutes is far longer than the two that `answer_of` waits, so no generation ends by itself
  // during such a wait.
  SlowModelServer server{600s};
  std::shared_ptr<AppState> state;
  std::shared_ptr<kivo::testing::FakeAppHandle> handle = std::make_shared<kivo::testing::FakeAppHandle>();
  Table table;
  std::unique_ptr<Dispatcher> dispatcher;
  // Set once a test has stopped a recording. `TearDown` waits for encoding events only then, since
  // without a recording they would not come and the wait would run its full 120 s.
  bool stopped_one = false;
};

// A page that asks again and again for the summaries of three recordings.
TEST_F(RecordingControlBesideSummaries, OneSummaryPerRecordingRunsAndEveryOtherCallIsAnsweredAtOnce) {
  // Taken before the first call, so that what is measured later is only what the calls added.
  const std::size_t threads_before = kivo::testing::thread_count();
  const std::size_t descriptors_before = kivo::testing::descriptor_count();
  Tally summaries;
  // With `i % 3` the calls go round three recordings. The first call of each is accepted and the
  // other 6997 are refused, because a summary of that recording is already under way.
  constexpr int kCalls = 7000;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(dispatcher->invoke_handler("generate_summary", summary_of(i % 3), summaries.responder()));
  }
  EXPECT_EQ(summaries.of(ai::kSummaryAlreadyRunning), static_cast<std::size_t>(kCalls - 3))
      << "answered before each call returned";
  // Threads and connections are counted only once the generations have reached the server; earlier
  // the numbers could be too low to mean anything.
  ASSERT_TRUE(server.wait_generating(2));
  const std::size_t threads = kivo::testing::thread_count();
  const std::size_t descriptors = kivo::testing::descriptor_count();
  std::printf("threads %zu -> %zu, descriptors %zu -> %zu\n", threads_before, threads, descriptors_before, descriptors);
  const DispatcherOptions limits;
  // A thread per running generation; its connection's two ends (the fake serves in this process)
  // and the HTTP client's own pair.
  EXPECT_LE(threads, threads_before + limits.generation_threads);
  EXPECT_LE(descriptors, descriptors_before + 4 * limits.generation_threads);
  EXPECT_EQ(server.generating(), 2) << "the third recording's summary waits its turn";
  // Just the refusals have been answered: the three accepted summaries are still running or
  // waiting.
  EXPECT_EQ(summaries.total(), static_cast<std::size_t>(kCalls - 3));
}

// Summaries of twenty recordings fill the generation line and its waiting places; recording
// control and the user's own long actions answer all the same.
TEST_F(RecordingControlBesideSummaries, SummariesOfTwentyRecordingsHoldUpNeitherRecordingNorTheUsersOwnActions) {
  Tally summaries;
  for (int i = 0; i < kRecordings; ++i) {
    ASSERT_TRUE(dispatcher->invoke_handler("generate_summary", summary_of(i), summaries.responder()));
  }
  const DispatcherOptions limits;
  ASSERT_TRUE(server.wait_generating(static_cast<int>(limits.generation_threads)));
  // Those that run and those that wait are taken, and the rest are refused at once. The line has
  // to be full here, or the actions below would not be tested under load.
  EXPECT_EQ(summaries.of(kTooManyGenerationsWaiting),
            kRecordings - limits.generation_threads - limits.generation_waiting);

  // `answer` is either the resolved JSON or the text of the rejection; the loop below compares
  // whichever the call gave.
  struct UserAction {
    const char* name;
    std::string args;
    std::string answer;
  };
  // These calls end quickly by themselves: the folder reply is scripted, an empty list cannot be
  // merged, and the provider is unknown. A late answer would therefore mean that the call was held
  // up behind the summaries.
  const std::vector<UserAction> actions = {
      {"check_for_updates", R"({"force":true})", "null"},
      {"pick_storage_folder", "{}", "null"},
      {"merge_recordings", R"({"dirNames":[]})", "Select at least two recordings to merge"},
      {"calendar_connect", R"({"provider":"outlook"})", "Unknown provider: outlook"},
  };
  for (const auto& a : actions) {
    auto answered = answer_of(a.name, a.args);
    ASSERT_TRUE(answered) << a.name << " was not answered while the summaries wait";
    // The outer value says whether an answer came in time, the inner one whether it was resolved,
    // hence the double dereference.
    EXPECT_EQ(*answered ? **answered : answered->error(), a.answer) << a.name;
  }
  auto status = answer_of("check_ollama_status", "{}");
  ASSERT_TRUE(status) << "check_ollama_status was not answered while the summaries wait";
  ASSERT_TRUE(*status) << status->error();
  EXPECT_TRUE((*status)->starts_with(R"({"available":)")) << **status;

  auto started = answer_of("start_recording", "{}");
  ASSERT_TRUE(started) << "start_recording was not answered while the summaries wait";
  EXPECT_EQ(resolved(*started), "null");
  auto stopped = answer_of("stop_recording", "{}");
  ASSERT_TRUE(stopped) << "stop_recording was not answered while the summaries wait";
  ASSERT_TRUE(*stopped) << stopped->error();
  // Set only after the stop has succeeded, so that `TearDown` waits for encoding that has really
  // been started.
  stopped_one = true;
  // An unchanged total shows that no summary ended along the way and made room for the actions
  // above.
  EXPECT_EQ(summaries.total(), kRecordings - limits.generation_threads - limits.generation_waiting)
      << "the generations are all still under way or waiting";
}

}  // namespace
}  // namespace kivo::commands
