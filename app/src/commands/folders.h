#pragma once
// The recording folder a page names by its folder name.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::commands {

// storage_root/recordings/name for one plain name inside the recordings folder; refused with
// "Invalid recording name: {name}" otherwise. A folder that does not exist is answered like one
// without the file asked for, so the path is given all the same.
std::expected<std::filesystem::path, std::string> recording_folder(const std::filesystem::path& storage_root,
                                                                   std::string_view dir_name);

}  // namespace kivo::commands
