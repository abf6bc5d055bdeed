#pragma once
// A small TCP server on the loopback interface, polled by its owner: 127.0.0.1 and, where the
// system has IPv6, [::1] on the same port, so a client that resolves "localhost" either way
// arrives. Connections are never blocking; the owner reads what arrived and answers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.h"

namespace kivo::platform {

class LoopbackServer {
 public:
  using ConnectionId = std::uint64_t;

  struct Received {
    ConnectionId id;
    std::string bytes;
  };
  // What happened during one wait.
  struct Activity {
    std::vector<ConnectionId> accepted;
    std::vector<Received> received;
    // Closed by the peer, or failed; already closed on this side.
    std::vector<ConnectionId> closed;
  };
  struct WaitError {
    bool accepting = false;  // accepting a connection failed (else waiting itself did)
    IoError error;
  };

  virtual ~LoopbackServer() = default;
  virtual std::uint16_t port() const = 0;
  // Whether [::1] is served beside 127.0.0.1.
  virtual bool serves_ipv6() const = 0;
  // Waits at most `limit` for new connections or bytes on open ones, then takes everything that
  // is there. Returns early with an empty activity when nothing came.
  virtual std::expected<Activity, WaitError> wait(std::chrono::milliseconds limit) = 0;
  // Sends the bytes as far as the peer takes them without waiting long, then closes the
  // connection (unread input is drained first, so the peer sees the answer, not a reset).
  virtual void reply_and_close(ConnectionId id, std::string_view bytes) = 0;
  virtual void close(ConnectionId id) = 0;
};

// Listens on a port the system picks.
std::expected<std::unique_ptr<LoopbackServer>, IoError> listen_on_loopback();

}  // namespace kivo::platform
