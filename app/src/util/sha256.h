#pragma once
// SHA-256 of bytes as they pass (a download being written) or of a whole file, as 64 lower-case
// hexadecimal characters.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/io_error.h"

namespace kivo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads the file through one 1 MiB buffer.
std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path);

}  // namespace kivo
