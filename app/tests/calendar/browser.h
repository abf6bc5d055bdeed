#pragma once
// Test-only (POSIX sockets). Plays the browser against the sign-in listener: raw TCP connections to 127.0.0.1 or [::1]
// that send exactly the bytes a test chooses and read the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::testing {

class BrowserConnection {
 public:
  // Connects to the loopback address of the family (false: 127.0.0.1, true: [::1]).
  BrowserConnection(std::uint16_t port, bool ipv6 = false);
  ~BrowserConnection();
  BrowserConnection(const BrowserConnection&) = delete;
  BrowserConnection& operator=(const BrowserConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Everything until the server closes, or nullopt when it has not closed within `limit`.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fd_ = -1;
};

// One request line with the usual headers, and the answer.
std::optional<std::string> browse(std::uint16_t port, std::string_view target, bool ipv6 = false);

// The status line of an answer ("HTTP/1.1 200 OK"), and its body.
std::string status_line(const std::string& response);
std::string body_of(const std::string& response);

inline BrowserConnection::BrowserConnection(std::uint16_t port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

inline BrowserConnection::~BrowserConnection() {
  if (fd_ >= 0) ::close(fd_);
}

inline bool BrowserConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

inline std::optional<std::string> BrowserConnection::read_to_end(std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k < 0) return out;  // a reset ends the answer too
    if (k == 0) return out;
    out.append(buf, static_cast<std::size_t>(k));
  }
}

inline std::optional<std::string> browse(std::uint16_t port, std::string_view target, bool ipv6) {
  BrowserConnection c(port, ipv6);
  if (!c.connected()) return std::nullopt;
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                        "\r\nUser-Agent: test\r\nAccept: text/html\r\n\r\n";
  if (!c.send(request)) return std::nullopt;
  return c.read_to_end();
}

inline std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

inline std::string body_of(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string{} : response.substr(p + 4);
}

}  // namespace kivo::testing
