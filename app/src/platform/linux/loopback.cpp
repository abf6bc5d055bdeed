#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

namespace kivo::platform {

namespace {

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so each descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

constexpr int kBacklog = 16;
constexpr std::size_t kReadChunk = 8192;
// A reply is a few hundred bytes: the socket buffer takes it at once unless the peer is gone.
constexpr int kSendWaitMs = 1000;

std::expected<Fd, int> listen_v4(std::uint16_t port) {
  // Non-blocking, because accept_all keeps accepting until the call would block.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(errno);
  return fd;
}

std::expected<Fd, int> listen_v6(std::uint16_t port) {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(errno);
  if (::listen(fd.get(), kBacklog) != 0) return std::unexpected(errno);
  return fd;
}

// Learns which port the system chose after a bind to port 0. Returns 0 on failure, with errno left
// for the caller to read.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

class PosixLoopbackServer final : public LoopbackServer {
 public:
  PosixLoopbackServer(Fd v4, Fd v6, std::uint16_t port) : v4_(std::move(v4)), v6_(std::move(v6)), port_(port) {}

  std::uint16_t port() const override { return port_; }
  bool serves_ipv6() const override { return static_cast<bool>(v6_); }

  // Polls listeners and connections together, for one round. A timeout and an interrupted poll
  // both give an empty Activity.
  std::expected<Activity, WaitError> wait(std::chrono::milliseconds limit) override {
    std::vector<pollfd> fds;
    fds.push_back({v4_.get(), POLLIN, 0});
    if (v6_) fds.push_back({v6_.get(), POLLIN, 0});
    // Listeners come first in fds, so connection i sits at ids[i - listeners]: with two listeners,
    // fds[2] belongs to ids[0].
    const std::size_t listeners = fds.size();
    std::vector<ConnectionId> ids;
    for (const auto& [id, fd] : connections_) {
      fds.push_back({fd.get(), POLLIN, 0});
      ids.push_back(id);
    }
    // A negative timeout would make poll wait without end, so it becomes 0. The upper bound keeps
    // the cast to int in range.
    int timeout = static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(limit.count(), 1'000'000)));
    int n = ::poll(fds.data(), fds.size(), timeout);
    Activity activity;
    if (n < 0) {
      if (errno == EINTR) return activity;
      return std::unexpected(WaitError{false, IoError::from_errno(errno)});
    }
    // Hang-ups and errors count as well as input: the recv in read_from then tells how the
    // connection stands.
    for (std::size_t i = listeners; i < fds.size(); ++i) {
      if (fds[i].revents != 0) read_from(ids[i - listeners], activity);
    }
    for (std::size_t i = 0; i < listeners; ++i) {
      if (fds[i].revents == 0) continue;
      if (auto r = accept_all(fds[i].fd, activity); !r) return std::unexpected(WaitError{true, r.error()});
    }
    return activity;
  }

  // Blocks while sending, up to kSendWaitMs each time the socket buffer is full. The connection is
  // dropped whether or not all bytes went out, and an unknown id is ignored.
  void reply_and_close(ConnectionId id, std::string_view bytes) override {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    int fd = it->second.get();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE, which by default ends the
      // process.
      ssize_t k = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (k > 0) {
        sent += static_cast<std::size_t>(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kSendWaitMs) > 0) continue;
      }
      break;  // the peer is gone or does not read: the answer is best effort
    }
    ::shutdown(fd, SHUT_WR);
    // Closing with unread input makes the system reset the connection, and a browser may then
    // show an error in place of the page: take what is there first.
    char sink[kReadChunk];
    // Bounded to 16 reads of 8192 bytes, 131072 in all, so a peer that keeps sending cannot hold
    // the loop.
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    connections_.erase(it);
  }

  void close(ConnectionId id) override { connections_.erase(id); }

 private:
  std::expected<void, IoError> accept_all(int listener, Activity& activity) {
    for (;;) {
      // On Linux an accepted socket does not inherit the listener's flags, so they are given
      // again.
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        ConnectionId id = next_id_++;
        connections_.emplace(id, Fd(fd));
        activity.accepted.push_back(id);
        continue;
      }
      // Nothing more waiting, or a client that gave up before it was taken.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return {};
      return std::unexpected(IoError::from_errno(errno));
    }
  }

  // Reads once per round; poll reports what remains next time. Of 10000 waiting bytes, 8192 come
  // now and 1808 in the next round. End of stream or a real error drops the connection and reports
  // its id as closed.
  void read_from(ConnectionId id, Activity& activity) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    char buffer[kReadChunk];
    ssize_t k = ::recv(it->second.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (k > 0) {
      activity.received.push_back({id, std::string(buffer, static_cast<std::size_t>(k))});
    } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      connections_.erase(it);
      activity.closed.push_back(id);
    }
  }

  Fd v4_, v6_;
  std::uint16_t port_;
  std::map<ConnectionId, Fd> connections_;
  // Counts up and is not reused, so a stale id finds no connection instead of a newer one.
  ConnectionId next_id_ = 1;
};

// Tries a few ports before giving up on [::1]: another program may hold the IPv6 twin of the
// port the system picked for 127.0.0.1.
constexpr int kPortTries = 16;

}  // namespace

// The system picks the IPv4 port first, then ::1 is tried on that same number. If it is taken
// there, the IPv4 socket closes at the end of the pass and a new port is drawn.
std::expected<std::unique_ptr<LoopbackServer>, IoError> listen_on_loopback() {
  for (int attempt = 0;; ++attempt) {
    auto v4 = listen_v4(0);
    if (!v4) return std::unexpected(IoError::from_errno(v4.error()));
    std::uint16_t port = bound_port(v4->get());
    if (port == 0) return std::unexpected(IoError::from_errno(errno));
    auto v6 = listen_v6(port);
    if (v6) return std::make_unique<PosixLoopbackServer>(std::move(*v4), std::move(*v6), port);
    // Another port helps only against EADDRINUSE; other errors settle for IPv4 at once. Attempts
    // run from 0 to 15, so the sixteenth collision settles too.
    if (v6.error() != EADDRINUSE || attempt + 1 >= kPortTries) {
      // No IPv6 here (or no free twin port): 127.0.0.1 alone serves.
      return std::make_unique<PosixLoopbackServer>(std::move(*v4), Fd(), port);
    }
  }
}

}  // namespace kivo::platform
