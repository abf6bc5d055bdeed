/*
 * Decides whether an engine file on disk is the one the manifest describes, and puts a downloaded
 * one in place. Manifest text is parsed and validated first, then narrowed to this platform's
 * entry and an install path that includes the version. Looking up an installed engine and
 * accepting a download both go through the same size and digest check. Nothing is cached, so each
 * lookup parses the manifest and, when the size matches, hashes the file again.
 */
#include "diarisation/server.h"

#include <algorithm>

#include "diarisation/build_settings.h"
#include "util/json.h"
#include "util/log.h"
#include "util/sha256.h"

namespace kivo::diarisation {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo_lib::diarisation::server";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes only A to Z, so the result does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

json::Decoded<PlatformBinary> read_binary(const json::Node& node) {
  static const json::Field<PlatformBinary> fields[] = {
      json::member("url", &PlatformBinary::url, &json::read_string, true),
      json::member("sha256", &PlatformBinary::sha256, &json::read_string, true),
      json::member("size", &PlatformBinary::size, &json::read_u64, true),
  };
  return json::read_record<PlatformBinary>(node, "struct PlatformBinary", std::span(fields));
}

// Reads the map by hand so that a repeated key is an error; the first bad entry ends the read and
// its error is passed on.
json::Decoded<std::map<std::string, PlatformBinary>> read_platforms(const json::Node& node) {
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, "a map"));
  std::map<std::string, PlatformBinary> out;
  for (const auto& [key, value] : node.members) {
    auto entry = read_binary(value);
    if (!entry) return std::unexpected(entry.error());
    // Two entries for one platform would leave it open which file is trusted.
    if (!out.emplace(key, std::move(*entry)).second) {
      return std::unexpected(json::custom_error(value, "duplicate platform `" + key + "`"));
    }
  }
  return out;
}

}  // namespace

std::string_view embedded_server_manifest() { return build_settings::kServerManifest; }

// The high half of each byte comes first: 0x3F gives '3' then 'f', and no bytes give an empty
// string.
std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::expected<ServerManifest, std::string> validate_server_manifest(std::string_view text) {
  static const json::Field<ServerManifest> fields[] = {
      json::member("version", &ServerManifest::version, &json::read_string, true),
      json::field("platforms", &ServerManifest::platforms, &read_platforms, true),
  };
  auto node = json::parse(text);
  // A syntax error and a wrongly shaped record are folded into one Decoded value, so both get the
  // same message prefix below.
  auto manifest = node ? json::read_record<ServerManifest>(*node, "struct ServerManifest", std::span(fields))
                       : json::Decoded<ServerManifest>(std::unexpected(node.error()));
  if (!manifest) return std::unexpected("Invalid diarisation server manifest: " + manifest.error().to_string());
  for (const auto& [key, binary] : manifest->platforms) {
    // The length is tested as well as the characters, since all_of alone would accept an empty
    // digest.
    if (binary.sha256.size() != 64 || !std::ranges::all_of(binary.sha256, is_hex_digit)) {
      return std::unexpected("Invalid sha256 for " + key + " in diarisation server manifest");
    }
  }
  return std::move(*manifest);
}

fs::path diarisation_server_install_path(const fs::path& base, std::string_view version) {
  return base / "diarisation-server" / fs::path(std::string(version)) / kServerFileName;
}

std::expected<ServerBinary, std::string> diarisation_server_binary(const fs::path& app_data,
                                                                   std::string_view manifest) {
  auto parsed = validate_server_manifest(manifest);
  if (!parsed) return std::unexpected(parsed.error());
  // Validation has already covered the entries of other platforms, so a malformed digest there
  // fails this lookup even when our own entry is well formed.
  auto it = parsed->platforms.find(kServerPlatformKey);
  if (it == parsed->platforms.end()) {
    return std::unexpected(std::string("Speaker identification isn't available on this platform yet"));
  }
  return ServerBinary{it->second, diarisation_server_install_path(app_data, parsed->version)};
}

// The checks run from cheap to costly: file type, then length, then a hash of the whole file.
// False means the file is not the expected one; an error means the question could not be answered.
std::expected<bool, IoError> verify_diarisation_server(const fs::path& file, const PlatformBinary& binary) {
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec) {
    // An engine that was never installed is an ordinary answer, not an I/O failure.
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(IoError::from_error_code(ec));
  }
  if (!fs::is_regular_file(status)) return false;
  const auto length = fs::file_size(file, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  if (length != binary.size) return false;

  auto digest = sha256_file(file);
  if (!digest) return std::unexpected(digest.error());
  const std::string& rendered = *digest;
  // The manifest may spell its digest in either case, so "AB" must match "ab".
  return rendered.size() == binary.sha256.size() &&
         std::ranges::equal(rendered, binary.sha256, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// Callers get the same empty result for a bad manifest, an unlisted platform, a missing or
// differing file and a failed read. Only the failed read is logged here.
std::optional<fs::path> ensure_diarisation_server(const fs::path& app_data, std::string_view manifest) {
  auto entry = diarisation_server_binary(app_data, manifest);
  if (!entry) return std::nullopt;
  auto ok = verify_diarisation_server(entry->install_path, entry->binary);
  if (!ok) {
    log::get(kTarget)->warn("Could not verify diarisation server: {}", ok.error().to_string());
    return std::nullopt;
  }
  if (!*ok) return std::nullopt;
  return entry->install_path;
}

std::expected<void, std::string> accept_downloaded_server(const fs::path& downloaded, const PlatformBinary& binary) {
  auto ok = verify_diarisation_server(downloaded, binary);
  if (!ok) return std::unexpected("Could not verify download: " + ok.error().to_string());
  std::error_code ec;
  if (!*ok) {
    // The result of the removal is not looked at, because the integrity error is returned either
    // way. A file that merely could not be read returns earlier and stays on disk.
    fs::remove(downloaded, ec);
    return std::unexpected(std::string("Downloaded speaker identification engine failed its integrity check"));
  }
  // The engine is run directly.
  fs::permissions(downloaded,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace, ec);
  // The mode is replaced, not added to, and comes to 0755. If that fails the checked file is left
  // where it was downloaded.
  if (ec)
    return std::unexpected("Failed to install speaker identification engine: " +
                           IoError::from_error_code(ec).to_string());
  return {};
}

// Verification and the mode change happen on the downloaded file, before the rename, so the
// install path does not receive a file that is unchecked or not executable.
std::expected<void, std::string> install_diarisation_server(const fs::path& downloaded, const fs::path& install_path,
                                                            const PlatformBinary& binary) {
  if (auto accepted = accept_downloaded_server(downloaded, binary); !accepted) return accepted;
  std::error_code ec;
  // On Linux a rename replaces an existing engine in one step, but only within one filesystem and
  // into a folder that already exists; nothing here creates that folder. When it fails, the
  // downloaded file remains, already verified and executable.
  fs::rename(downloaded, install_path, ec);
  if (ec) {
    return std::unexpected("Failed to install speaker identification engine: " +
                           IoError::from_error_code(ec).to_string());
  }
  return {};
}

}  // namespace kivo::diarisation
