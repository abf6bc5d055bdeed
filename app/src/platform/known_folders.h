#pragma once
// The user's folders as the desktop names them.
#include <filesystem>
#include <optional>

namespace kivo::platform {

// The Documents folder: XDG_DOCUMENTS_DIR from the user-dirs file, else $HOME/Documents.
std::optional<std::filesystem::path> documents_dir();
// Where application data lives: $XDG_DATA_HOME, else $HOME/.local/share.
std::optional<std::filesystem::path> data_dir();

}  // namespace kivo::platform
