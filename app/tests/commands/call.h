#pragma once
// Calls a command through a dispatcher and waits for its answer, on whichever thread it comes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/table.h"

namespace kivo::commands {

inline void PrintTo(const ArgInfo& a, std::ostream* os) { *os << a.key << ":" << static_cast<int>(a.kind); }

namespace testing {

inline Outcome call(Dispatcher& d, std::string_view name, std::string_view args = "{}") {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto answer = promise->get_future();
  const bool handled = d.invoke_handler(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); });
  if (!handled) return std::unexpected(command_not_found_text(name));
  // Only a call that never answers fails here: a sanitizer build on a busy machine takes over
  // 10 s to answer one with a megabyte of arguments.
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return std::unexpected(std::string("no answer"));
  }
  return answer.get();
}

// The rejection text, or a marker that the call was resolved.
inline std::string rejection(const Outcome& o) { return o ? "resolved: " + *o : o.error(); }
inline std::string resolved(const Outcome& o) { return o ? *o : "rejected: " + o.error(); }

}  // namespace testing
}  // namespace kivo::commands
