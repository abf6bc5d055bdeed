/*
 * A map from pid to optional name, guarded by one mutex, stands in for the system's processes. An
 * entry without a name is left out of the listing.
 */
#pragma once
// A scripted process table for tests.
#include <map>
#include <mutex>

#include "platform/processes.h"

namespace kivo::platform::fake {

class FakeProcessTable final : public ProcessTable {
 public:
  void set(std::uint32_t pid, std::optional<std::string> name) {
    std::lock_guard g(mutex_);
    names_[pid] = std::move(name);
  }
  void remove(std::uint32_t pid) {
    std::lock_guard g(mutex_);
    names_.erase(pid);
  }
  std::vector<ProcessEntry> list_processes() override {
    std::lock_guard g(mutex_);
    std::vector<ProcessEntry> out;
    for (const auto& [pid, name] : names_) {
      if (name) out.push_back({pid, *name});
    }
    return out;
  }
  // An unknown pid and a known one without a name both give nullopt, so callers cannot tell them
  // apart.
  std::optional<std::string> process_image_name(std::uint32_t pid) override {
    std::lock_guard g(mutex_);
    auto it = names_.find(pid);
    return it == names_.end() ? std::nullopt : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::optional<std::string>> names_;
};

}  // namespace kivo::platform::fake
