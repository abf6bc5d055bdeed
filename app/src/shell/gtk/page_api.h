#pragma once
// The page-side interface injected into every view on kivo://app/ before the page's own
// scripts run: window.__KIVO__. The page build's bridge module wraps it.
#include <string>
#include <string_view>

namespace kivo::shell {

// The script for the window `label`; `media_base` is the loopback address that local files are
// served under ("" when there is none).
std::string page_api_script(std::string_view label, std::string_view media_base, std::string_view version);

}  // namespace kivo::shell
