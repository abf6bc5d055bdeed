/*
 * Checks how live model files are verified and how the engine's command line is built from them. A
 * file is compared with its row by size first, then by a stamp beside it, and its content is
 * hashed only when the stamp doesn't match, so the tests count hash calls as well as results.
 * LiveFolder writes small files and derives matching rows from their bytes, and CountingHasher is
 * passed in where the number of reads matters. The command tests build on this: the speech files
 * have to verify, while the speaker model is optional.
 */
#include "live/setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "support/test_support.h"
#include "util/log.h"
#include "util/sha256.h"

namespace kivo::live {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kTarget = "kivo_lib::live::setup";

std::string digest_of(const std::string& bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

// 2026-01-01T00:00:00.123456789Z
fs::file_time_type known_time(std::int64_t extra_seconds = 0) {
  using namespace std::chrono;
  // The stamp holds this time as nanoseconds since the Unix epoch: 1767225600 s plus 123456789 ns
  // is written as 1767225600123456789, and with extra_seconds = 60 as 1767225660123456789.
  sys_time<nanoseconds> t{seconds(1767225600 + extra_seconds) + nanoseconds(123456789)};
  return file_clock::from_sys(t);
}

// Counts the files it hashes.
struct CountingHasher {
  std::map<std::string, int> calls;
  FileHasher fn() {
    // The lambda keeps a pointer to this object, so the CountingHasher has to outlive each
    // FileHasher made from it. Digests stay real because the work goes on to sha256_file.
    return [this](const fs::path& p) {
      ++calls[p.filename().string()];
      return sha256_file(p);
    };
  }
  int total() const {
    int n = 0;
    for (const auto& [_, c] : calls) n += c;
    return n;
  }
};

// A live model folder holding the five files of a small set whose digests the test knows.
struct LiveFolder {
  // Has to stay declared before dir, which is initialised from base.path().
  TempDir base;
  fs::path dir = live_model_dir(base.path());
  std::vector<LiveModelEntry> entries;

  LiveFolder() {
    const std::vector<std::pair<std::string, std::string>> files = {
        {std::string(kSpeechModelDir) + "/tokens.txt", "<blk> 0\n<unk> 1\nA 2\n"},
        {std::string(kSpeechModelDir) + "/decoder.int8.onnx", std::string(3000, 'd')},
        {std::string(kSpeechModelDir) + "/joiner.int8.onnx", std::string(2000, 'j')},
        {std::string(kSpeechModelDir) + "/encoder.int8.onnx", std::string(9000, 'e')},
        {kSpeakerModelFile, std::string(4000, 's')},
    };
    fs::create_directories(dir / kSpeechModelDir);
    for (const auto& [path, bytes] : files) {
      write_text(dir / path, bytes);
      // Size and digest come from the bytes just written, so each row matches its file until a
      // test changes one of them. Tests pick rows by position: 0 tokens, 1 decoder, 2 joiner, 3
      // encoder, 4 speaker model.
      entries.push_back({path, "/" + fs::path(path).filename().string(), digest_of(bytes), bytes.size()});
    }
  }
  fs::path file(std::size_t row) const { return dir / entries[row].path; }
  fs::path stamp(std::size_t row) const { return fs::path(file(row).string() + ".verified"); }
};

TEST(LiveModelUrl, KeepsAWholeHttpsAddressAndAppendsASuffixToTheBase) {
  const std::string base = "https://models.example/speech/rev1";
  EXPECT_EQ(live_model_url({"a", "https://other.example/spk.onnx", "", 1}, base), "https://other.example/spk.onnx");
  EXPECT_EQ(live_model_url({"a", "/tokens.txt", "", 1}, base), base + "/tokens.txt");
  EXPECT_EQ(live_model_url({"a", "https:/", "", 1}, base), base + "https:/");
}

TEST(LiveModelSet, HasTheFiveRowsInVerificationOrder) {
  const auto& set = live_model_set();
  ASSERT_EQ(set.entries.size(), 5u);
  EXPECT_EQ(set.entries[0].path, "nemotron-streaming-en-0.6b-int8/tokens.txt");
  EXPECT_EQ(set.entries[3].path, "nemotron-streaming-en-0.6b-int8/encoder.int8.onnx");
  EXPECT_EQ(set.entries[3].size, 652916830u);
  EXPECT_EQ(set.entries[4].path, "wespeaker_en_voxceleb_resnet34_LM.onnx");
}

TEST(VerifyLiveModelFile, AFileOfAnotherSizeIsFalseKeptAndNotHashed) {
  LiveFolder f;
  log::Capture logs;
  CountingHasher hasher;
  LiveModelEntry shorter = f.entries[1];
  shorter.size += 1;  // the file is one byte short of the row
  EXPECT_FALSE(verify_live_model_file(f.dir, shorter, hasher.fn()));
  EXPECT_EQ(hasher.total(), 0);
  EXPECT_TRUE(fs::exists(f.file(1)));
  // A size mismatch gives no warning, unlike a wrong digest or a failed read.
  EXPECT_TRUE(logs.records().empty());
  // A file that isn't there gives the same quiet false as one of the wrong size.
  LiveModelEntry missing = f.entries[1];
  missing.path = "nemotron-streaming-en-0.6b-int8/none.onnx";
  EXPECT_FALSE(verify_live_model_file(f.dir, missing, hasher.fn()));
  EXPECT_EQ(hasher.total(), 0);
}

TEST(VerifyLiveModelFile, StampsAGoodFileAndTrustsTheStampWhileTheFileIsUnchanged) {
  LiveFolder f;
  // Fixes the modification time before verifying, so the whole stamp text can be predicted.
  fs::last_write_time(f.file(0), known_time());
  CountingHasher hasher;
  EXPECT_TRUE(verify_live_model_file(f.dir, f.entries[0], hasher.fn()));
  EXPECT_EQ(hasher.total(), 1);
  // The stamp is digest, size and time, separated by single spaces. The token file's three lines
  // take 8 + 8 + 4 = 20 bytes.
  EXPECT_EQ(read_text(f.stamp(0)), f.entries[0].sha256 + " 20 1767225600123456789");
  EXPECT_TRUE(verify_live_model_file(f.dir, f.entries[0], hasher.fn()));
  // Still 1: the second call was answered from the stamp without reading the content.
  EXPECT_EQ(hasher.total(), 1);
}

TEST(VerifyLiveModelFile, TrustsAStampWrittenByACallerThatCheckedTheDigest) {
  LiveFolder f;
  fs::last_write_time(f.file(3), known_time());
  // No hasher is passed here. The stamp takes over the row's digest, so a caller must have
  // compared the content with it beforehand.
  stamp_live_model_file(f.dir, f.entries[3]);
  EXPECT_EQ(read_text(f.stamp(3)), f.entries[3].sha256 + " 9000 1767225600123456789");
  CountingHasher hasher;
  EXPECT_TRUE(verify_live_model_file(f.dir, f.entries[3], hasher.fn()));
  EXPECT_EQ(hasher.total(), 0);
  // A file of another size gets no stamp.
  LiveModelEntry longer = f.entries[2];
  longer.size += 1;
  stamp_live_model_file(f.dir, longer);
  EXPECT_FALSE(fs::exists(f.stamp(2)));
}

// Each case starts from a valid stamp, disturbs the file or the stamp, and expects exactly one new
// hash and a rewritten stamp. The stamp is compared as exact text: a single trailing space or line
// end is enough to make it invalid.
TEST(VerifyLiveModelFile, HashesAgainWhenTheTimeTheStampOrTheDigestMoved) {
  struct Case {
    const char* what;
    std::function<void(LiveFolder&, LiveModelEntry&)> change;
    std::string stamp_after;  // with {d} for the row's digest
  };
  const Case cases[] = {
      {"touched", [](LiveFolder& f, LiveModelEntry&) { fs::last_write_time(f.file(0), known_time(60)); },
       " 20 1767225660123456789"},
      {"stamp ends with a line end",
       [](LiveFolder& f, LiveModelEntry& e) { write_text(f.stamp(0), e.sha256 + " 20 1767225600123456789\n"); },
       " 20 1767225600123456789"},
      {"stamp with other text",
       [](LiveFolder& f, LiveModelEntry&) { write_text(f.stamp(0), read_text(f.stamp(0)) + " "); },
       " 20 1767225600123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveFolder f;
    LiveModelEntry entry = f.entries[0];
    fs::last_write_time(f.file(0), known_time());
    ASSERT_TRUE(verify_live_model_file(f.dir, entry, &sha256_file));
    c.change(f, entry);
    // Created after the first verification, so it counts only the hashing that the change caused.
    CountingHasher hasher;
    EXPECT_TRUE(verify_live_model_file(f.dir, entry, hasher.fn()));
    EXPECT_EQ(hasher.total(), 1);
    // The row's digest goes in front here; stamp_after supplies just size and time. The touched
    // file's new stamp carries the later time, and in the other two cases the extra character is
    // gone.
    EXPECT_EQ(read_text(f.stamp(0)), entry.sha256 + c.stamp_after);
  }
}

TEST(VerifyLiveModelFile, AWrongDigestLogsAndRemovesTheFileAndItsStamp) {
  LiveFolder f;
  ASSERT_TRUE(verify_live_model_file(f.dir, f.entries[2], &sha256_file));
  ASSERT_TRUE(fs::exists(f.stamp(2)));
  // Only the digest differs, so the size check still passes. The existing stamp names the old
  // digest and can't vouch for the new row, which leads to a fresh hash and the mismatch.
  LiveModelEntry republished = f.entries[2];
  republished.sha256 = std::string(64, 'a');
  log::Capture logs;
  EXPECT_FALSE(verify_live_model_file(f.dir, republished, &sha256_file));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "Live model nemotron-streaming-en-0.6b-int8/joiner.int8.onnx has SHA-256 " +
                                f.entries[2].sha256 + ", expected " + republished.sha256 + "; removing it"));
  EXPECT_FALSE(fs::exists(f.file(2)));
  EXPECT_FALSE(fs::exists(f.stamp(2)));
}

TEST(VerifyLiveModelFile, AnUnreadableFileIsFalseWithAWarningAndStays) {
  LiveFolder f;
  log::Capture logs;
  FileHasher failing = [](const fs::path&) -> std::expected<std::string, IoError> {
    return std::unexpected(IoError::from_errno(EIO));
  };
  EXPECT_FALSE(verify_live_model_file(f.dir, f.entries[0], failing));
  EXPECT_TRUE(logs.contains(log::Level::warn, kTarget,
                            "Live model nemotron-streaming-en-0.6b-int8/tokens.txt could not be read: "
                            "Input/output error (os error 5)"));
  // A failed read says nothing about the content, so the file is kept, whereas a proven wrong
  // digest removes it.
  EXPECT_TRUE(fs::exists(f.file(0)));
}

TEST(VerifyLiveModelFile, ARowWithoutAPinnedDigestNeverVerifiesAndRemovesNothing) {
  LiveFolder f;
  CountingHasher hasher;
  LiveModelEntry unpinned = f.entries[0];
  // With no digest to compare against, the answer is false before hashing. Treating this as a
  // mismatch would delete a file that may be good.
  unpinned.sha256.clear();
  EXPECT_FALSE(verify_live_model_file(f.dir, unpinned, hasher.fn()));
  EXPECT_EQ(hasher.total(), 0);
  EXPECT_TRUE(fs::exists(f.file(0)));
}

TEST(LiveEngineCommand, NamesTheModelFolderAndTheSpeakerModelWhenWantedAndReady) {
  LiveFolder f;
  // Nothing is created at this path: the command takes over the engine path from its sources
  // without checking that it exists.
  const fs::path engine = f.base / "bin" / "kivo-live";
  const std::string model_dir = (f.dir / kSpeechModelDir).string();
  const std::string speaker = (f.dir / kSpeakerModelFile).string();
  LiveEngineSources sources{engine, f.entries, &sha256_file};

  // This first call verifies and stamps all five files, which the hash count of 0 further down
  // depends on.
  auto with = live_engine_command(f.base.path(), true, sources);
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, (LiveEngineCommand{engine, {"--model", model_dir, "--threads", "2", "--speaker-model", speaker}}));
  auto without = live_engine_command(f.base.path(), false, sources);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->args, (std::vector<std::string>{"--model", model_dir, "--threads", "2"}));

  // Everything stamped by now: a new command reads no model content.
  CountingHasher hasher;
  sources.hash = hasher.fn();
  EXPECT_TRUE(live_engine_command(f.base.path(), true, sources));
  EXPECT_EQ(hasher.total(), 0);

  // Losing the speaker model drops its two arguments and leaves four; the command itself is still
  // returned.
  fs::remove(f.file(4));
  EXPECT_EQ(live_engine_command(f.base.path(), true, sources)->args.size(), 4u);
}

TEST(LiveEngineCommand, StopsAtTheFirstSpeechFileThatFailsAndNeedsTheEngine) {
  LiveFolder f;
  fs::remove(f.file(1));  // the decoder
  CountingHasher hasher;
  LiveEngineSources sources{f.base / "kivo-live", f.entries, hasher.fn()};
  EXPECT_FALSE(live_engine_command(f.base.path(), true, sources));
  // The decoder is missing, so it fails at the size check and isn't counted either.
  EXPECT_EQ(hasher.calls, (std::map<std::string, int>{{"tokens.txt", 1}}));  // joiner and encoder not looked at

  LiveFolder ready;
  // All model files are good here, so the missing engine path alone prevents the command.
  LiveEngineSources no_engine{std::nullopt, ready.entries, &sha256_file};
  EXPECT_FALSE(live_engine_command(ready.base.path(), true, no_engine));
}

TEST(LiveEngineExePath, IsKivoLiveBesideTheRunningProgramWhenThere) {
  TempDir dir;
  EXPECT_EQ(live_engine_exe_path(dir / "kivo"), std::nullopt);
  EXPECT_EQ(live_engine_exe_path(std::nullopt), std::nullopt);
  // An empty file will do, since the lookup asks only whether it exists. The program path "kivo"
  // is never created; it just supplies the folder.
  write_text(dir / "kivo-live", "");
  EXPECT_EQ(live_engine_exe_path(dir / "kivo"), dir / "kivo-live");
}

#ifdef KIVO_BUILT_BIN_DIR
// Compiled only when the build defines KIVO_BUILT_BIN_DIR, and needs the engine to be built in
// that folder already.
TEST(LiveEngineExePath, FindsTheBuiltEngineBesideTheBuiltApplication) {
  const fs::path bin = KIVO_BUILT_BIN_DIR;
  EXPECT_EQ(live_engine_exe_path(bin / "kivo"), bin / "kivo-live");
}
#endif

}  // namespace
}  // namespace kivo::live
