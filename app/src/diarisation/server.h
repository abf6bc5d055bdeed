#pragma once
// The speaker-identification engine as a package: the download manifest compiled into the
// application, the entry for this platform, where the engine is installed, and the check of a
// file against its entry (exact size, then SHA-256). Only a file that passes the check is ever
// installed or started. No network work and no processes here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/io_error.h"

namespace kivo::diarisation {

// One published engine file.
struct PlatformBinary {
  std::string url;
  std::string sha256;  // 64 hexadecimal characters, either case
  std::uint64_t size = 0;
};

struct ServerManifest {
  std::string version;  // the release tag; also names the install folder
  std::map<std::string, PlatformBinary> platforms;
};

// This build's key in the manifest's `platforms`.
inline constexpr const char* kServerPlatformKey = "x86_64-unknown-linux-gnu";
inline constexpr const char* kServerFileName = "diarize-server";
// The folder of the application data folder that holds the downloaded model files.
inline constexpr const char* kModelsFolderName = "diarisation-models";

// The manifest this build was made with (host, digests and sizes are build settings).
std::string_view embedded_server_manifest();

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Parses a manifest and checks every entry's digest form, whichever platform it is for.
std::expected<ServerManifest, std::string> validate_server_manifest(std::string_view text);

// base / "diarisation-server" / version / "diarize-server".
std::filesystem::path diarisation_server_install_path(const std::filesystem::path& base, std::string_view version);

struct ServerBinary {
  PlatformBinary binary;
  std::filesystem::path install_path;
};

// This platform's entry and where it is installed under the application data folder.
std::expected<ServerBinary, std::string> diarisation_server_binary(
    const std::filesystem::path& app_data, std::string_view manifest = embedded_server_manifest());

// True only when the file has exactly the entry's size and digest; a missing file is false. A
// file of the wrong length is not read.
std::expected<bool, IoError> verify_diarisation_server(const std::filesystem::path& file, const PlatformBinary& binary);

// The install location when the installed engine passes the check; nothing otherwise.
std::optional<std::filesystem::path> ensure_diarisation_server(const std::filesystem::path& app_data,
                                                               std::string_view manifest = embedded_server_manifest());

// Checks a downloaded file against the entry and marks it executable, ready to take the engine's
// name. A file that fails the check is deleted.
std::expected<void, std::string> accept_downloaded_server(const std::filesystem::path& downloaded,
                                                          const PlatformBinary& binary);

// Checks a downloaded file and moves it over the install location, marked executable. A file
// that fails the check is deleted; the install location then keeps what it held.
std::expected<void, std::string> install_diarisation_server(const std::filesystem::path& downloaded,
                                                            const std::filesystem::path& install_path,
                                                            const PlatformBinary& binary);

}  // namespace kivo::diarisation
