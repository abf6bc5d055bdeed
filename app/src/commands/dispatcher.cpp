#include "commands/dispatcher.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "commands/lanes.h"
#include "commands/table.h"
#include "util/log.h"

namespace kivo::commands {

namespace {

auto logger() { return log::get("kivo_lib::commands"); }

// Everything a call can throw, from taking its arguments to writing its answer, becomes the
// rejection: the main loop and the pool threads never see an exception. `step` is the
// command's invoke or admit.
template <class Step>
auto run(const Command& command, const Step& step, std::string_view args_json, const std::shared_ptr<AppState>& state,
         const std::shared_ptr<AppHandle>& app) -> std::invoke_result_t<const Step&, const Call&> {
  try {
    CallArgs args = command.reads_arguments() ? CallArgs::parse(args_json) : CallArgs{};
    return step(Call{command.name, args, state, app});
  } catch (const std::exception& e) {
    logger()->error("Command {} failed: {}", command.name, e.what());
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    logger()->error("Command {} failed with an unknown exception", command.name);
    return std::unexpected("Command " + command.name + " failed");
  }
}

Outcome run(const Command& command, std::string_view args_json, const std::shared_ptr<AppState>& state,
            const std::shared_ptr<AppHandle>& app) {
  return run(command, command.invoke, args_json, state, app);
}

void deliver(const Responder& respond, Outcome outcome, std::string_view name) {
  try {
    respond(std::move(outcome));
  } catch (const std::exception& e) {
    logger()->error("Answering command {} failed: {}", name, e.what());
  } catch (...) {
    logger()->error("Answering command {} failed with an unknown exception", name);
  }
}

// A line of long calls: one thread each, at most `limit` at once; further calls wait, in order,
// for a thread that has ended its own, at most `waiting_limit` of them (none: any number). The
// threads share the bookkeeping, so the last one may still be returning while the dispatcher that
// started it is gone.
class BlockingThreads {
 public:
  BlockingThreads(std::string what, std::size_t limit, std::size_t waiting_limit = 0)
      : shared_(std::make_shared<Shared>()) {
    shared_->what = std::move(what);
    shared_->limit = limit == 0 ? 1 : limit;
    shared_->waiting_limit = waiting_limit;
  }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;
  ~BlockingThreads() { wait(); }

  // False when the line is full: the task is then dropped unrun. Throws std::system_error when
  // no thread can be started; the task is then not run either.
  bool post(std::function<void()> task) {
    std::unique_lock g(shared_->mutex);
    if (shared_->running >= shared_->limit) {
      if (shared_->waiting_limit != 0 && shared_->waiting.size() >= shared_->waiting_limit) return false;
      logger()->warn("{} {} are running; one more waits for the first to end", shared_->running, shared_->what);
      shared_->waiting.push_back(std::move(task));
      return true;
    }
    ++shared_->running;
    g.unlock();
    try {
      std::thread(&BlockingThreads::work, shared_, std::move(task)).detach();
    } catch (...) {
      g.lock();
      --shared_->running;
      shared_->idle.notify_all();
      throw;
    }
    return true;
  }

  // Until every posted task has run.
  void wait() {
    std::unique_lock g(shared_->mutex);
    shared_->idle.wait(g, [this] { return shared_->running == 0 && shared_->waiting.empty(); });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> waiting;
    std::size_t running = 0;
    std::size_t limit = 1;
    std::size_t waiting_limit = 0;
    std::string what;
  };

  // Tasks catch everything themselves (run and deliver do).
  static void work(std::shared_ptr<Shared> shared, std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // what the call held goes before the dispatcher may
      std::lock_guard g(shared->mutex);
      if (shared->waiting.empty()) {
        --shared->running;
        shared->idle.notify_all();
        return;
      }
      task = std::move(shared->waiting.front());
      shared->waiting.pop_front();
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

struct Dispatcher::Impl {
  Impl(std::shared_ptr<AppState> s, std::shared_ptr<AppHandle> a, const DispatcherOptions& o)
      : state(std::move(s)),
        app(std::move(a)),
        table(o.table ? *o.table : command_table()),
        pool(o.pool_threads == 0 ? 1 : o.pool_threads),
        blocking("blocking commands", o.blocking_threads),
        generations("generations", o.generation_threads, o.generation_waiting == 0 ? 1 : o.generation_waiting) {}

  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  const Table& table;
  asio::thread_pool pool;
  BlockingThreads blocking;
  BlockingThreads generations;

  // Calls received and not yet answered. A call waiting in a lane is on no thread yet, so the
  // threads alone cannot tell when the last one has been answered.
  std::mutex calls_mutex;
  std::condition_variable calls_ended;
  std::size_t calls = 0;

  void call_began() {
    std::lock_guard g(calls_mutex);
    ++calls;
  }
  void call_ended() {
    std::lock_guard g(calls_mutex);
    --calls;
    calls_ended.notify_all();
  }
  void wait_for_calls() {
    std::unique_lock g(calls_mutex);
    calls_ended.wait(g, [this] { return calls == 0; });
  }
};

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, DispatcherOptions options)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(app), options)) {}

Dispatcher::~Dispatcher() {
  impl_->wait_for_calls();
  // Without stop(), join() lets every queued call run and be answered first.
  impl_->pool.join();
  impl_->blocking.wait();
  impl_->generations.wait();
}

bool Dispatcher::invoke_handler(std::string_view name, std::string_view args_json, Responder respond) {
  const Command* command = impl_->table.find(name);
  if (!command) return false;
  // Refused before it is copied, parsed or handed to a thread.
  if (args_json.size() > kMaxArgumentsBytes) {
    deliver(respond, std::unexpected(arguments_too_long_text(command->name)), command->name);
    return true;
  }
  if (command->runs == Runs::Sync) {
    deliver(respond, run(*command, args_json, impl_->state, impl_->app), command->name);
    return true;
  }
  Impl* impl = impl_.get();
  try {
    std::shared_ptr<void> admitted;
    if (command->admit) {
      auto a = run(*command, command->admit, args_json, impl->state, impl->app);
      if (!a) {
        deliver(respond, std::unexpected(std::move(a.error())), command->name);
        return true;
      }
      admitted = std::move(*a);
    }
    std::vector<std::string> lanes;
    if (command->lanes) {
      auto keys = run(
          *command,
          [command](const Call& call) -> std::expected<std::vector<std::string>, std::string> {
            return command->lanes(call);
          },
          args_json, impl->state, impl->app);
      // Keys that cannot be told leave the call to its body, which refuses what it cannot take.
      if (keys) lanes = std::move(*keys);
    }
    impl->call_began();
    // Runs when the call's turn has come in every lane it takes (at once without one), on this
    // thread or on the one that ended the call ahead. The task holds what was admitted, and its
    // places in the lanes, until it has answered.
    auto start = [impl, command, args = std::string(args_json), respond,
                  admitted = std::move(admitted)](RecordingLanes::Turn turn) mutable noexcept {
      // Refuses the call when it cannot be handed to its thread; the turn then ends here.
      auto refuse = [&](std::string text) {
        deliver(respond, std::unexpected(std::move(text)), command->name);
        turn.end();
        impl->call_ended();
      };
      try {
        auto held = std::make_shared<RecordingLanes::Turn>(std::move(turn));
        auto task = [impl, command, args, respond, admitted = std::move(admitted), held]() mutable {
          Outcome outcome = run(*command, args, impl->state, impl->app);
          // What the call held (a claim) goes before the answer: a call made after it is never
          // refused for it. Its lane places go after, so answers come in the order of the lane.
          admitted.reset();
          deliver(respond, std::move(outcome), command->name);
          held->end();
          impl->call_ended();
        };
        if (command->runs == Runs::Blocking) {
          impl->blocking.post(std::move(task));
        } else if (command->runs == Runs::Generation) {
          if (!impl->generations.post(std::move(task))) {
            held->end();
            refuse(kTooManyGenerationsWaiting);
          }
        } else {
          asio::post(impl->pool, std::move(task));
        }
      } catch (const std::exception& e) {
        refuse(e.what());
      } catch (...) {
        refuse("Command " + command->name + " failed");
      }
    };
    try {
      recording_lanes().enter(lanes, std::move(start));
    } catch (...) {
      impl->call_ended();  // the call never had its turn, so nothing else answers it
      throw;
    }
  } catch (const std::exception& e) {
    deliver(respond, std::unexpected(std::string(e.what())), command->name);
  }
  return true;
}

std::string command_not_found_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

}  // namespace kivo::commands
