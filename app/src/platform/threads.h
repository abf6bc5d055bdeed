#pragma once
// Naming threads, so that tools such as top and gdb show what each one does.
#include <string_view>

namespace kivo::platform {

// Names the calling thread as tools such as top and gdb show it (at most 15 bytes are kept).
void set_current_thread_name(std::string_view name);

}  // namespace kivo::platform
