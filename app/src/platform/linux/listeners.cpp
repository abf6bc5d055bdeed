/*
 * Finds the executable listening on an IPv4 port by joining two views of /proc. The kernel's TCP
 * table gives the socket inodes of matching listeners, then the descriptor links of each numbered
 * process folder are searched for those inodes. Two holders with different executables give no
 * answer rather than a guess.
 */
#include "platform/listeners.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";

// Inodes of the listening sockets of /proc/net/tcp on this port whose local address is
// 127.0.0.1 or 0.0.0.0 (the table writes the address as host-order hex of the network bytes).
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != kListenState) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view address = std::string_view(local).substr(0, colon);
    const std::string_view port_hex = std::string_view(local).substr(colon + 1);
    unsigned value = 0;
    // The table writes the port in hex without a prefix: 8080 appears as 1F90.
    if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), value, 16).ec != std::errc{}) continue;
    if (value != port) continue;
    if (address != "0100007F" && address != "00000000") continue;
    if (inode != "0") inodes.insert(inode);
  }
  return inodes;
}

}  // namespace

std::optional<fs::path> loopback_listener_executable(std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  if (inodes.empty()) return std::nullopt;
  std::optional<fs::path> owner;
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || target.back() != ']') continue;
      // A link reads "socket:[12345]": 14 characters, 8 before the inode and one after, so 14 - 9
      // = 5 digits are taken from position 8.
      if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
      std::error_code exe_ec;
      fs::path exe = fs::read_symlink(proc->path() / "exe", exe_ec);
      // A holder that cannot be named leaves the owner unknown, even if another holder was already
      // identified.
      if (exe_ec) return std::nullopt;
      // Several processes may share the socket, as after a fork, so long as they run the same
      // executable.
      if (owner && *owner != exe) return std::nullopt;
      owner = std::move(exe);
      // One matching descriptor settles this process; the outer loop goes on, since a later
      // process may disagree.
      break;
    }
  }
  return owner;
}

}  // namespace kivo::platform
