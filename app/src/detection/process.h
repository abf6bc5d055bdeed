#pragma once
// The running processes as the detection pass reads them.
#include <cstdint>
#include <vector>

#include "platform/processes.h"

namespace kivo::detection {

// Every process with its executable's file name (case kept). /proc always shows this process
// itself, so an empty table means the listing failed: that is logged as a warning and the pass
// goes on with nothing.
std::vector<platform::ProcessEntry> list_processes(platform::ProcessTable& table);

// Whether the process's executable, lower-cased, is a browser; false once it has exited.
bool is_browser_process(platform::ProcessTable& table, std::uint32_t pid);

}  // namespace kivo::detection
