#pragma once
// Small GTK-side helpers of the shell: the application's icon and the version triplet.
#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace kivo::shell {

// "0.1.16" -> {0, 1, 16}; missing or unreadable parts are 0.
std::array<unsigned, 3> parse_version_triplet(std::string_view version);

struct TrayIconFile {
  std::string folder;  // an icon theme folder for the indicator
  std::string name;    // the icon's name in it
};

// Draws the application icon (two overlapping dashed rings with centre dots), makes it the
// default window icon and writes it where the tray host can read it.
std::expected<TrayIconFile, std::string> write_tray_icon();

}  // namespace kivo::shell
