#pragma once
// The running processes of this user's session, as meeting detection and the window list see them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // executable file name
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::vector<ProcessEntry> list_processes() = 0;
  // The file name of the process's executable ("zoom"); nullopt when it cannot be read.
  virtual std::optional<std::string> process_image_name(std::uint32_t pid) = 0;
};

// Reads /proc.
std::unique_ptr<ProcessTable> make_system_process_table();

// The executable name of a process from /proc: the basename of /proc/PID/exe, else its comm.
std::optional<std::string> process_image_name(std::uint32_t pid);

}  // namespace kivo::platform
