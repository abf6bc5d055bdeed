#include "commands/dispatcher.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "commands/table.h"
#include "util/log.h"

namespace kivo::commands {

namespace {

auto logger() { return log::get("kivo_lib::commands"); }

// Everything a call can throw, from taking its arguments to writing its answer, becomes the
// rejection: the main loop and the pool threads never see an exception.
Outcome run(const Command& command, std::string_view args_json, const std::shared_ptr<AppState>& state,
            const std::shared_ptr<AppHandle>& app) {
  try {
    CallArgs args = command.reads_arguments() ? CallArgs::parse(args_json) : CallArgs{};
    return command.invoke(Call{command.name, args, state, app});
  } catch (const std::exception& e) {
    logger()->error("Command {} failed: {}", command.name, e.what());
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    logger()->error("Command {} failed with an unknown exception", command.name);
    return std::unexpected("Command " + command.name + " failed");
  }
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

// The blocking calls: one thread each, at most `limit` at once; further calls wait, in order,
// for a thread that has ended its own. The threads share the bookkeeping, so the last one may
// still be returning while the dispatcher that started it is gone.
class BlockingThreads {
 public:
  explicit BlockingThreads(std::size_t limit) : shared_(std::make_shared<Shared>()) {
    shared_->limit = limit == 0 ? 1 : limit;
  }
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;
  ~BlockingThreads() { wait(); }

  // Throws std::system_error when no thread can be started; the task is then not run.
  void post(std::function<void()> task) {
    std::unique_lock g(shared_->mutex);
    if (shared_->running >= shared_->limit) {
      logger()->warn("{} blocking commands are running; one more waits for the first to end", shared_->running);
      shared_->waiting.push_back(std::move(task));
      return;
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
        blocking(o.blocking_threads) {}

  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  const Table& table;
  asio::thread_pool pool;
  BlockingThreads blocking;
};

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, DispatcherOptions options)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(app), options)) {}

Dispatcher::~Dispatcher() {
  // Without stop(), join() lets every queued call run and be answered first.
  impl_->pool.join();
  impl_->blocking.wait();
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
    auto task = [impl, command, args = std::string(args_json), respond] {
      deliver(respond, run(*command, args, impl->state, impl->app), command->name);
    };
    if (command->runs == Runs::Blocking) {
      impl->blocking.post(std::move(task));
    } else {
      asio::post(impl->pool, std::move(task));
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
