#pragma once
// What the recorder holds of a recording's live transcription: the engine session, its two
// feeders, and the one-shot signal that tells the stop path the live transcript is stored.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "live/feeder.h"

namespace kivo::live {

// State the live commands share with a running session (the live feed); defined with them.
struct LiveSessionShared;

class LiveSessionHandle {
 public:
  // Releasing a session that was never finished ends its engine (exit code 1) and waits for it.
  virtual ~LiveSessionHandle() = default;
  // The system track's feeder (engine stream 1) first, the microphone's (stream 0) second. Once.
  virtual std::pair<LiveFeederPtr, LiveFeederPtr> take_feeders() = 0;
  virtual std::shared_ptr<LiveSessionShared> shared() const = 0;
  // False once the engine has stopped giving live text before the call ended (it exited or
  // broke its output): nothing more will come for this call. Any thread.
  virtual bool engine_running() const { return true; }
  // Closes the engine's input, waits for it to end (ending it after 20 s) and for its output to
  // be read and stored.
  virtual void finish() = 0;
};

// A channel that carries at most one unit signal, from the live finish to the stop path.
class LiveResultChannel {
 public:
  enum class Outcome { Signalled, Closed, TimedOut };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<LiveResultChannel> c) : channel_(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (channel_) channel_->close();
    }
    void send() {
      if (channel_) channel_->signal();
      channel_.reset();
    }

   private:
    std::shared_ptr<LiveResultChannel> channel_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<LiveResultChannel> c) : channel_(std::move(c)) {}
    Outcome wait_for(std::chrono::milliseconds limit) { return channel_->wait(limit); }

   private:
    std::shared_ptr<LiveResultChannel> channel_;
  };

  static std::pair<Sender, Receiver> make() {
    auto c = std::make_shared<LiveResultChannel>();
    return {Sender(c), Receiver(c)};
  }

  void signal() {
    std::lock_guard g(mutex_);
    signalled_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard g(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  Outcome wait(std::chrono::milliseconds limit) {
    std::unique_lock g(mutex_);
    cv_.wait_for(g, limit, [&] { return signalled_ || closed_; });
    if (signalled_) return Outcome::Signalled;
    return closed_ ? Outcome::Closed : Outcome::TimedOut;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool closed_ = false;
};

// Body of the thread that finishes a stopped recording's live session, then signals once.
void finish_live_session_thread(std::unique_ptr<LiveSessionHandle> session,
                                std::optional<LiveResultChannel::Sender> sender);

}  // namespace kivo::live
