#pragma once
// The recording folder a page names by its folder name, by one rule for every command, and the
// rule by which a listing offers a folder to the pages at all.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::commands {

// A recording folder a page names.
struct NamedFolder {
  std::filesystem::path path;  // storage_root/recordings/name, as joined
  // A recording is there: what the resolver accepts, and further what the listing shows as one,
  // a real folder (no link, no file) that is no merge's staging folder.
  bool found = false;
};

// The one way a command turns a page's folder name into its recording folder. A name the
// resolver refuses answers its text ("Invalid recording name: {name}"); a folder that is not
// there is answered by the caller, each command as it says (`found` false).
std::expected<NamedFolder, std::string> recording_folder(const std::filesystem::path& storage_root,
                                                         std::string_view dir_name);
// The same for a command that needs the recording: a missing one answers "Recording not found:
// {name}".
std::expected<std::filesystem::path, std::string> existing_recording_folder(const std::filesystem::path& storage_root,
                                                                            std::string_view dir_name);

// Whether a folder the scan found is one the pages can name back: its name is valid UTF-8 (they
// could not carry it otherwise) and one the resolver accepts. A folder left out is logged once
// per run.
bool offered_to_pages(std::string_view folder_name);

}  // namespace kivo::commands
