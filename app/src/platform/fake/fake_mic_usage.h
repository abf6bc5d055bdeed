/*
 * Hands back whatever stream list the test last set and counts how often it was asked, with one
 * mutex letting the test change the list while another thread polls it.
 */
#pragma once
// Scripted recording streams for tests.
#include <mutex>

#include "platform/mic_usage.h"

namespace kivo::platform::fake {

class FakeMicUsage final : public MicUsage {
 public:
  void set(std::vector<CaptureStream> streams) {
    std::lock_guard g(mutex_);
    streams_ = std::move(streams);
  }
  std::vector<CaptureStream> list_capture_streams() override {
    std::lock_guard g(mutex_);
    ++calls_;
    return streams_;
  }
  int calls() const {
    std::lock_guard g(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CaptureStream> streams_;
  int calls_ = 0;
};

}  // namespace kivo::platform::fake
