#pragma once
// Which program listens on a local TCP port: a server found answering on a port is trusted only
// when it runs the program we expect.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kivo::platform {

// The executable of the process that listens on this TCP port on an IPv4 address this machine
// reaches through the loopback interface (127.0.0.1 or any address). Nullopt when nothing
// listens, when the owner cannot be seen (another user's process), or when processes running
// different programs share the socket.
std::optional<std::filesystem::path> loopback_listener_executable(std::uint16_t port);

}  // namespace kivo::platform
