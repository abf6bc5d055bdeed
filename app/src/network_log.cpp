/*
 * Keeps the entries in one process-wide queue behind a mutex, so threads can log, copy and clear
 * them at the same time. The JSON functions work on entries passed to them and take no lock.
 */
#include "network_log.h"

#include <deque>
#include <mutex>

namespace kivo {

namespace {
struct Log {
  std::mutex mutex;
  std::deque<NetworkLogEntry> entries;
};
// Built on the first call, which C++ makes thread-safe, so it is ready however early something
// logs.
Log& the_log() {
  static Log log;
  return log;
}
}  // namespace

void log_network_request(std::string destination, std::string purpose, std::string method,
                         std::optional<std::uint16_t> status) {
  // Stamped before the lock is taken, so entries from two threads may stand slightly out of time
  // order.
  NetworkLogEntry e{time::now_utc(), std::move(destination), std::move(purpose), std::move(method), status};
  auto& log = the_log();
  std::lock_guard g(log.mutex);
  if (log.entries.size() >= kNetworkLogCapacity) log.entries.pop_front();
  log.entries.push_back(std::move(e));
}

std::vector<NetworkLogEntry> network_log_snapshot() {
  auto& log = the_log();
  std::lock_guard g(log.mutex);
  return {log.entries.begin(), log.entries.end()};
}

void network_log_clear() {
  auto& log = the_log();
  std::lock_guard g(log.mutex);
  log.entries.clear();
}

json::Ordered network_log_entry_to_json(const NetworkLogEntry& e) {
  json::Ordered o = json::Ordered::object();
  o["timestamp"] = time::format_rfc3339(e.timestamp);
  o["destination"] = e.destination;
  o["purpose"] = e.purpose;
  o["method"] = e.method;
  // An absent status is written as null, so the key is there either way.
  o["status"] = e.status ? json::Ordered(*e.status) : json::Ordered(nullptr);
  return o;
}

json::Ordered network_log_to_json(const std::vector<NetworkLogEntry>& entries) {
  json::Ordered a = json::Ordered::array();
  for (const auto& e : entries) a.push_back(network_log_entry_to_json(e));
  return a;
}

}  // namespace kivo
