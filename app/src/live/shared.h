#pragma once
// What the live commands reach of a running call's live feed (sharing the live text with other
// applications on this computer, and the Ask action). The feed implements it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/json.h"

namespace kivo::live {

struct AskResult {
  std::uint64_t n = 0;  // the feed's Ask count after this Ask
  std::optional<std::string> question;
  std::uint64_t phrases = 0;
  bool operator==(const AskResult&) const = default;
};

json::Ordered answer_json(const AskResult& r);

struct LiveSessionShared {
  virtual ~LiveSessionShared() = default;
  virtual bool is_sharing() const = 0;
  // Records the change in the feed file when the value changes; an unchanged value does nothing.
  virtual void set_sharing(bool on) = 0;
  // The error is the display text ("Nothing has been said yet").
  virtual std::expected<AskResult, std::string> ask() = 0;
};

}  // namespace kivo::live
