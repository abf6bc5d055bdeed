#pragma once
// One of a kind at a time in the process (a merge, a calendar sign-in): a flag claimed with a
// compare-and-swap, so the check and the claim are one step, and given back on every way out.
#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::commands {

class FlagClaim {
 public:
  explicit FlagClaim(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    held_ = flag_.compare_exchange_strong(expected, true);
  }
  ~FlagClaim() {
    if (held_) flag_.store(false);
  }
  FlagClaim(const FlagClaim&) = delete;
  FlagClaim& operator=(const FlagClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_ = false;
};

// For a command's admission: the claim, held until the call has been answered, or `busy` when
// another holds the flag.
inline std::expected<std::shared_ptr<void>, std::string> admit_one_at_a_time(std::atomic<bool>& flag,
                                                                             std::string_view busy) {
  auto claim = std::make_shared<FlagClaim>(flag);
  if (!claim->held()) return std::unexpected(std::string(busy));
  return claim;
}

}  // namespace kivo::commands
