#pragma once
// The in-memory record of data that left the application, shown to the user on request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/time.h"

namespace kivo {

struct NetworkLogEntry {
  time::Instant timestamp;
  std::string destination;
  std::string purpose;
  std::string method;
  std::optional<std::uint16_t> status;
  bool operator==(const NetworkLogEntry&) const = default;
};

inline constexpr std::size_t kNetworkLogCapacity = 500;

// Appends an entry stamped now; with 500 held, the oldest goes first.
void log_network_request(std::string destination, std::string purpose, std::string method,
                         std::optional<std::uint16_t> status);
std::vector<NetworkLogEntry> network_log_snapshot();
void network_log_clear();

// {timestamp, destination, purpose, method, status}, compact, in that order.
json::Ordered network_log_entry_to_json(const NetworkLogEntry& entry);
json::Ordered network_log_to_json(const std::vector<NetworkLogEntry>& entries);

}  // namespace kivo
