/*
 * Checks how the diarisation engine binary is pinned, verified and installed. Manifest text is
 * validated, the entry for the running platform is chosen from it, and that entry's size and
 * SHA-256 digest decide whether a file on disk is accepted. The tests build their manifests from
 * the bytes they write, so changing either side by one byte must turn acceptance into refusal.
 * Installing follows the same path: check the downloaded part file first, then move it over the
 * target.
 */
#include "diarisation/server.h"

#include <gtest/gtest.h>

#include "diarisation/engine_fixture.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::diarisation {
namespace {

namespace fs = std::filesystem;
using testing::binary_for;
using testing::manifest_text;
using testing::TempDir;
using testing::write_text;

// The log target under which the last step of the EnsureDiarisationServer test looks for its
// warning.
constexpr const char* kTarget = "kivo_lib::diarisation::server";
// Must differ from kServerPlatformKey: a manifest holding this key alone has to count as having no
// entry for the running platform.
const std::string kOtherKey = "aarch64-apple-darwin";

TEST(HexEncode, WritesTwoLowerCaseDigitsPerByte) {
  // 0x00 and 0x0f would lose their leading zero in a careless conversion; 0xa0 and 0xff show that
  // the letters come out in lower case.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  // The well-known SHA-256 value for "abc" ties the test helper to the standard, so later digests
  // don't rest on the code under test.
  EXPECT_EQ(testing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ServerManifest, ValidatesEveryPlatformsDigest) {
  const PlatformBinary good = binary_for("engine");
  PlatformBinary short_digest = good;
  // Leaves 63 hex digits where a SHA-256 digest has 64.
  short_digest.sha256.pop_back();
  PlatformBinary not_hex = good;
  // The length stays 64, so the character itself must be refused; 'g' is the first letter past the
  // hex range.
  not_hex.sha256[10] = 'g';
  PlatformBinary upper = good;
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(validate_server_manifest(manifest_text("v1", {{kServerPlatformKey, good}, {kOtherKey, upper}})));
  for (const auto& bad : {short_digest, not_hex}) {
    // The running platform's own entry is valid here, yet a bad digest under another key rejects
    // the whole manifest.
    auto m = validate_server_manifest(manifest_text("v1", {{kServerPlatformKey, good}, {kOtherKey, bad}}));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "Invalid sha256 for aarch64-apple-darwin in diarisation server manifest");
  }
}

TEST(ServerManifest, ReportsTheJsonReadersMessage) {
  auto m = validate_server_manifest(R"({"version":"v1"})");
  ASSERT_FALSE(m);
  // The absence is known at the closing brace, which is the 16th character of the text.
  EXPECT_EQ(m.error(), "Invalid diarisation server manifest: missing field `platforms` at line 1 column 16");
  // The digest "s" is invalid too, but the error names the size: the JSON types are read before
  // digests are checked.
  auto size = validate_server_manifest(R"({"version":"v1","platforms":{"x":{"url":"u","sha256":"s","size":-1}}})");
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().starts_with("Invalid diarisation server manifest: invalid value: integer `-1`"))
      << size.error();
}

TEST(ServerBinary, PicksThisPlatformsEntryAndItsInstallLocation) {
  const PlatformBinary ours = binary_for("linux engine", "https://host.test/diarisation-server/v7/linux");
  auto entry = diarisation_server_binary(
      "/data", manifest_text("v7", {{kOtherKey, binary_for("mac")}, {kServerPlatformKey, ours}}));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->binary.url, ours.url);
  // The path is built from the data folder, a fixed folder name, the manifest's version and a
  // fixed file name, so each version gets a folder of its own.
  EXPECT_EQ(entry->install_path, fs::path("/data/diarisation-server/v7/diarize-server"));

  // This manifest is well formed, so the message is about the platform and not about the manifest.
  auto missing = diarisation_server_binary("/data", manifest_text("v1", {{kOtherKey, binary_for("mac")}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Speaker identification isn't available on this platform yet");
}

TEST(ServerBinary, TheBuiltInManifestIsValid) {
  // A build without this platform's pin has no entry, and says so; never a malformed manifest.
  auto entry = diarisation_server_binary("/data");
  if (!entry) {
    EXPECT_EQ(entry.error(), "Speaker identification isn't available on this platform yet");
  }
}

TEST(VerifyDiarisationServer, AcceptsOnlyTheExactSizeAndDigest) {
  TempDir dir;
  const std::string bytes(3000, 'x');
  const PlatformBinary binary = binary_for(bytes);
  struct Case {
    const char* name;
    std::string content;
    bool expected;
  };
  // The sizes are 3000, 2999, 3001 and 3000 bytes. The last case passes a size comparison, so the
  // digest has to catch it.
  const std::vector<Case> cases = {
      {"the published file", bytes, true},
      {"one byte short", bytes.substr(1), false},
      {"one byte long", bytes + "x", false},
      {"same size, other bytes", std::string(3000, 'y'), false},
  };
  for (const auto& c : cases) {
    write_text(dir / "engine", c.content);
    auto ok = verify_diarisation_server(dir / "engine", binary);
    // A mismatch is a successful check with the value false; an error would mean the check could
    // not run.
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().to_string();
    EXPECT_EQ(*ok, c.expected) << c.name;
  }
  PlatformBinary upper = binary;
  for (auto& ch : upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_text(dir / "engine", bytes);
  // Digest letters compare without regard to case, in line with the manifest check that accepts
  // upper case.
  EXPECT_EQ(verify_diarisation_server(dir / "engine", upper), true);
  // A missing file is an ordinary false, not an error.
  EXPECT_EQ(verify_diarisation_server(dir / "missing", binary), false);
}

TEST(VerifyDiarisationServer, HashesAFileLargerThanOneRead) {
  TempDir dir;
  // 3 MiB plus 17 bytes, 3145745 in all, so the last read of a power-of-two buffer is a partial
  // one.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  // i * 7 repeats every 256 bytes; adding i / 4096 makes each 4096-byte block differ from the one
  // before it.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  write_text(dir / "engine", bytes);
  EXPECT_EQ(verify_diarisation_server(dir / "engine", binary_for(bytes)), true);
  // Flips one bit past the second MiB in memory, while the file keeps the old bytes. The size
  // still agrees, so a hash that stopped early would wrongly accept the file.
  bytes[2 * (1 << 20) + 5] ^= 1;
  EXPECT_EQ(verify_diarisation_server(dir / "engine", binary_for(bytes)), false);
}

TEST(EnsureDiarisationServer, GivesTheInstallLocationOnlyForAVerifiedEngine) {
  TempDir data;
  log::Capture capture;
  const std::string bytes = "the engine";
  const std::string manifest = manifest_text("v1", {{kServerPlatformKey, binary_for(bytes)}});
  EXPECT_EQ(ensure_diarisation_server(data.path(), manifest), std::nullopt);
  EXPECT_TRUE(capture.records().empty()) << "nothing installed is not worth a log line";

  const fs::path target = diarisation_server_install_path(data.path(), "v1");
  fs::create_directories(target.parent_path());
  write_text(target, "the engine, changed");
  EXPECT_EQ(ensure_diarisation_server(data.path(), manifest), std::nullopt);
  write_text(target, bytes);
  EXPECT_EQ(ensure_diarisation_server(data.path(), manifest), target);

  // A check that cannot run is logged: here a file stands where a folder of the path should be.
  const std::string through_file = manifest_text("v1/diarize-server", {{kServerPlatformKey, binary_for(bytes)}});
  // The version puts the install path at v1/diarize-server/diarize-server, below the regular file
  // written above, so this step depends on that write.
  EXPECT_EQ(ensure_diarisation_server(data.path(), through_file), std::nullopt);
  EXPECT_TRUE(capture.contains(log::Level::warn, kTarget, "Could not verify diarisation server: "));
}

TEST(InstallDiarisationServer, MovesAVerifiedDownloadIntoPlaceAsAnExecutable) {
  TempDir dir;
  const fs::path target = dir / "diarize-server";
  const fs::path part = dir / "diarize-server.part";
  // An engine is already in place, so the move has to replace an existing file.
  write_text(target, "old engine");
  write_text(part, "new engine");
  ASSERT_TRUE(install_diarisation_server(part, target, binary_for("new engine")));
  EXPECT_EQ(testing::read_text(target), "new engine");
  EXPECT_FALSE(fs::exists(part));
  // The engine is started as a process, which needs the execute bit on the installed file.
  EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST(InstallDiarisationServer, DeletesADownloadThatFailsItsCheckAndKeepsTheInstalledEngine) {
  TempDir dir;
  const fs::path target = dir / "diarize-server";
  const fs::path part = dir / "diarize-server.part";
  write_text(target, "old engine");
  // Ten bytes, just like "new engine", so the size agrees and the digest alone gives it away.
  write_text(part, "tampered!!");
  auto r = install_diarisation_server(part, target, binary_for("new engine"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Downloaded speaker identification engine failed its integrity check");
  EXPECT_FALSE(fs::exists(part));
  // The check comes before the move, so a refused download never touches the installed engine.
  EXPECT_EQ(testing::read_text(target), "old engine");
}

TEST(InstallDiarisationServer, ReportsAMoveThatFails) {
  TempDir dir;
  write_text(dir / "part", "new engine");
  auto r =
      install_diarisation_server(dir / "part", dir / "no-such-folder" / "diarize-server", binary_for("new engine"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to install speaker identification engine: No such file or directory (os error 2)");
  // A download that passed its check survives a failed move, unlike one that failed the check.
  EXPECT_TRUE(fs::exists(dir / "part"));
}

}  // namespace
}  // namespace kivo::diarisation
