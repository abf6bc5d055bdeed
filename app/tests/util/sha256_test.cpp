/*
 * Checks SHA-256 against known digests, with input given in pieces, and checks that hashing a file
 * agrees with hashing its bytes in memory.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kivo {
namespace {

TEST(Sha256, GivesTheStandardDigestsInLowerCaseHex) {
  Sha256 empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("a");
  abc.update("bc");
  EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HashesAFileLargerThanItsReadBufferLikeTheSameBytesInMemory) {
  testing::TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 253 bytes, out of step with power-of-two blocks, so a block skipped
  // or read out of order would alter the digest.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  testing::write_text(dir / "f", bytes);
  Sha256 h;
  h.update(bytes);
  EXPECT_EQ(sha256_file(dir / "f"), h.hex_digest());
  auto missing = sha256_file(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kivo
