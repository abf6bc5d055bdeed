#pragma once
// One private connection to the sound server (libpulse), driven in small steps by the thread
// that owns it: libpulse objects may only be used from the thread running their main loop.
// Connecting and every request wait at most the connection's limit.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <memory>

#include "platform/system_error.h"

namespace kivo::platform::pulse {

inline SystemError pa_error(int code) {
  const char* text = pa_strerror(code);
  return {text ? text : "", static_cast<std::uint32_t>(code)};
}

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamFree {
  void operator()(pa_stream* s) const {
    if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
struct OperationFree {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

class Connection {
 public:
  static std::expected<Connection, SystemError> open(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto c = begin(limit);
    if (!c) return c;
    auto ready = c->run_until([&] { return c->ready(); });
    if (!ready) return std::unexpected(ready.error());
    return c;
  }

  // A connection on its way: it is ready once poll_now() has handled the server's answers.
  static std::expected<Connection, SystemError> begin(std::chrono::milliseconds limit) {
    Connection c;
    c.limit_ = limit;
    c.loop_.reset(pa_mainloop_new());
    if (!c.loop_) return std::unexpected(pa_error(PA_ERR_INTERNAL));
    c.context_.reset(pa_context_new(pa_mainloop_get_api(c.loop_.get()), "Kivo"));
    if (!c.context_) return std::unexpected(pa_error(PA_ERR_INTERNAL));
    if (pa_context_connect(c.context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(c.last_error());
    }
    return c;
  }

  bool ready() const { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }

  pa_context* context() const { return context_.get(); }

  // How long each later request waits at most.
  void set_limit(std::chrono::milliseconds limit) { limit_ = limit; }

  SystemError last_error() const {
    const int code = pa_context_errno(context_.get());
    return pa_error(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
  }

  bool alive() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())); }

  // Handles whatever the server has sent, without waiting.
  void poll_now() {
    for (int i = 0; i < 64 && pa_mainloop_iterate(loop_.get(), 0, nullptr) > 0; ++i) {
    }
  }

  template <class Done>
  std::expected<void, SystemError> run_until(Done done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit_;
    while (!done()) {
      if (!alive()) return std::unexpected(last_error());
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return std::unexpected(pa_error(PA_ERR_TIMEOUT));
      const auto step =
          std::min<std::chrono::microseconds>(std::chrono::duration_cast<std::chrono::microseconds>(left), 50ms);
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(step.count())) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
          pa_mainloop_dispatch(loop_.get()) < 0) {
        return std::unexpected(pa_error(PA_ERR_INTERNAL));
      }
    }
    return {};
  }

  std::expected<void, SystemError> wait(pa_operation* raw) {
    if (!raw) return std::unexpected(last_error());
    OperationPtr op(raw);
    return run_until([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; });
  }

 private:
  Connection() = default;
  std::chrono::milliseconds limit_{5000};
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;  // destroyed last
  std::unique_ptr<pa_context, ContextFree> context_;
};

}  // namespace kivo::platform::pulse
