/*
 * Opens real listening sockets in the test process and checks that looking up their port names
 * this very program, or nothing once the socket is closed.
 */
#include "platform/listeners.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"

namespace kivo::platform {
namespace {

// A listening socket of this process on 127.0.0.1 or on every address.
struct Listener {
  explicit Listener(std::uint32_t address) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one; getsockname then reads it
    // back in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(LoopbackListener, NamesTheProgramOfTheProcessThatListens) {
  // A socket bound to every address also accepts loopback connections, so it must be found too.
  for (std::uint32_t address : {INADDR_LOOPBACK, INADDR_ANY}) {
    Listener listener(address);
    EXPECT_EQ(loopback_listener_executable(listener.port), current_executable());
  }
}

TEST(LoopbackListener, IsNothingWhenNoneListens) {
  std::uint16_t port = 0;
  {
    Listener gone(INADDR_LOOPBACK);
    port = gone.port;
  }
  EXPECT_EQ(loopback_listener_executable(port), std::nullopt);
}

}  // namespace
}  // namespace kivo::platform
