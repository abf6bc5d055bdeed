#pragma once
// Engine files and manifests for the speaker-identification tests: a manifest that names the
// real digest of a file, and the fake engine copied to the install location under such a manifest.
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diarisation/server.h"

namespace kivo::testing {

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return diarisation::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

inline diarisation::PlatformBinary binary_for(const std::string& bytes, std::string url = "https://host.test/engine") {
  return {std::move(url), sha256_hex(bytes), bytes.size()};
}

inline std::string manifest_text(const std::string& version,
                                 const std::vector<std::pair<std::string, diarisation::PlatformBinary>>& entries) {
  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  for (const auto& [key, b] : entries) platforms[key] = {{"url", b.url}, {"sha256", b.sha256}, {"size", b.size}};
  return nlohmann::ordered_json{{"version", version}, {"platforms", platforms}}.dump();
}

// Copies an engine program to its install location under `app_data`; the manifest names its digest.
inline std::string install_engine(const std::filesystem::path& app_data, const std::filesystem::path& fake) {
  const std::string bytes = file_bytes(fake);
  const auto target = diarisation::diarisation_server_install_path(app_data, "v1");
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(fake, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all);
  return manifest_text("v1", {{diarisation::kServerPlatformKey, binary_for(bytes)}});
}

}  // namespace kivo::testing
