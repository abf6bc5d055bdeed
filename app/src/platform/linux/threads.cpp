/*
 * Names the calling thread, cut to the length Linux accepts.
 */
#include "platform/threads.h"

#include <pthread.h>

#include <string>

namespace kivo::platform {

void set_current_thread_name(std::string_view name) {
  // Linux refuses a name over 15 bytes rather than shortening it.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kivo::platform
