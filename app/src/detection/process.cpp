/*
 * Both functions query the process table afresh on each call and keep no state between calls.
 */
#include "detection/process.h"

#include "detection/meeting_apps.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::detection {

std::vector<platform::ProcessEntry> list_processes(platform::ProcessTable& table) {
  auto list = table.list_processes();
  if (list.empty()) log::get("kivo_lib::detection::process")->warn("Listing processes failed: /proc shows none");
  return list;
}

bool is_browser_process(platform::ProcessTable& table, std::uint32_t pid) {
  // The name is optional, so its presence is tested before it is dereferenced.
  auto name = table.process_image_name(pid);
  return name && is_browser_name(text::to_lower(*name));
}

}  // namespace kivo::detection
