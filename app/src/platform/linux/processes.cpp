#include "platform/processes.h"

#include <filesystem>
#include <fstream>

#include "util/text.h"

namespace kivo::platform {

namespace fs = std::filesystem;

std::optional<std::string> process_image_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    // A replaced or removed executable reads as "name (deleted)".
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    if (!name.empty()) return text::to_valid_utf8(name);
  }
  // Without the right to read exe (another user's process, a kernel thread) the kernel still
  // shows the short command name.
  std::ifstream in(proc / "comm");
  std::string comm;
  if (!in || !std::getline(in, comm) || comm.empty()) return std::nullopt;
  return text::to_valid_utf8(comm);
}

namespace {

class SystemProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> list_processes() override {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(name));
      if (auto image = platform::process_image_name(pid)) out.push_back({pid, *image});
    }
    return out;
  }
  std::optional<std::string> process_image_name(std::uint32_t pid) override {
    return platform::process_image_name(pid);
  }
};

}  // namespace

std::unique_ptr<ProcessTable> make_system_process_table() { return std::make_unique<SystemProcessTable>(); }

}  // namespace kivo::platform
