#include "commands/dispatcher.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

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

}  // namespace

struct Dispatcher::Impl {
  Impl(std::shared_ptr<AppState> s, std::shared_ptr<AppHandle> a, const DispatcherOptions& o)
      : state(std::move(s)),
        app(std::move(a)),
        table(o.table ? *o.table : command_table()),
        pool(o.pool_threads == 0 ? 1 : o.pool_threads) {}

  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  const Table& table;
  asio::thread_pool pool;
};

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, DispatcherOptions options)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(app), options)) {}

Dispatcher::~Dispatcher() {
  // Without stop(), join() lets every queued call run and be answered first.
  impl_->pool.join();
}

bool Dispatcher::invoke_handler(std::string_view name, std::string_view args_json, Responder respond) {
  const Command* command = impl_->table.find(name);
  if (!command) return false;
  if (command->runs == Runs::Sync) {
    deliver(respond, run(*command, args_json, impl_->state, impl_->app), command->name);
    return true;
  }
  Impl* impl = impl_.get();
  try {
    auto task = [impl, command, args = std::string(args_json), respond] {
      deliver(respond, run(*command, args, impl->state, impl->app), command->name);
    };
    asio::post(impl->pool, std::move(task));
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
