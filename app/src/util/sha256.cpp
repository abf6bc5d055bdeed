/*
 * Feeds bytes piece by piece into an OpenSSL digest context and returns the SHA-256 as lowercase
 * hex. The file function runs one such hash over 1 MiB blocks, so memory use does not grow with
 * the file.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace kivo {

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx) EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr);
}
// Defaulted here, where Impl is complete, as the unique_ptr's deleter requires.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (impl_->ctx) EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising ends the context's run, so this belongs after the last `update`. Without a context,
  // or on failure, the result is an empty string.
  if (!impl_->ctx || EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: 0x3f becomes "3", then "f".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(IoError::from_errno(errno));
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock);
  Sha256 hash;
  for (;;) {
    std::size_t n = std::fread(buffer.data(), 1, kBlock, file.get());
    if (n > 0) hash.update(std::string_view(buffer.data(), n));
    // A short block means end of file or a read error, and only ferror tells which.
    if (n < kBlock) {
      if (std::ferror(file.get())) return std::unexpected(IoError::from_errno(errno));
      break;
    }
  }
  return hash.hex_digest();
}

}  // namespace kivo
