/*
 * Locates the live engine and its model files, checks the files and builds the command that starts
 * the engine. live_engine_command gathers the engine path and the pinned rows, then passes each
 * needed row through verify_live_model_file. That check goes from cheap to costly: existence,
 * size, stamp, then a full hash. The stamp beside a model file is the state kept between runs,
 * written after a matching hash or by stamp_live_model_file. The overloads with more parameters do
 * the work, and the shorter ones fill in this build's values.
 */
#include "live/setup.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "build_settings.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kivo::live {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kivo_lib::live::setup";

// Upper-case digits are refused because digests are later compared as plain text.
bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Nanoseconds since the Unix epoch; 0 when unknown or earlier.
unsigned __int128 modified_ns(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return 0;
  auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch());
  if (since.count() < 0) return 0;
  return static_cast<unsigned __int128>(since.count());
}

// Written by hand because std::to_string has no 128-bit overload. Digits come lowest first and go
// in at the front: 205 grows as "5", "05", "205". Zero has its own case, as the loop would leave
// the text empty.
std::string decimal(unsigned __int128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return out;
}

// `+=` extends the file name without a separator, so tokens.txt gets tokens.txt.verified beside
// it.
fs::path stamp_of(const fs::path& file) {
  fs::path stamp = file;
  stamp += kStampSuffix;
  return stamp;
}

// Failures are ignored: a missing or cut-short stamp doesn't match the expected text, so the next
// check hashes the file again. unique_ptr skips fclose when the pointer is null.
void write_stamp(const fs::path& stamp, const std::string& text) {
  auto opened = platform::open_for_writing(stamp);
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(opened ? *opened : nullptr, &std::fclose);
  if (f) std::fwrite(text.data(), 1, text.size(), f.get());
}

std::string path_text(const fs::path& p) { return text::to_valid_utf8(p.string()); }

// Ties a stamp to the pinned digest, the size and the modification time, so a change in one of
// them makes the old stamp useless.
std::string stamp_text_of(const LiveModelEntry& entry, std::uint64_t size, const fs::path& file) {
  return entry.sha256 + " " + decimal(size) + " " + decimal(modified_ns(file));
}

}  // namespace

// Built once, on the first call, and valid until the program ends. Row order matters:
// live_engine_command takes the first kSpeechModelRows rows as the speech model and the row after
// them as the speaker model.
const LiveModelSet& live_model_set() {
  static const LiveModelSet set{
      build_settings::kLiveModelBaseUrl,
      {
          {std::string(kSpeechModelDir) + "/tokens.txt", "/tokens.txt", build_settings::kLiveTokensSha256, 8952},
          {std::string(kSpeechModelDir) + "/decoder.int8.onnx", "/decoder.int8.onnx",
           build_settings::kLiveDecoderSha256, 7257753},
          {std::string(kSpeechModelDir) + "/joiner.int8.onnx", "/joiner.int8.onnx", build_settings::kLiveJoinerSha256,
           1735862},
          {std::string(kSpeechModelDir) + "/encoder.int8.onnx", "/encoder.int8.onnx",
           build_settings::kLiveEncoderSha256, 652916830},
          {kSpeakerModelFile, build_settings::kLiveSpeakerModelUrl, build_settings::kLiveSpeakerSha256, 26530550},
      }};
  return set;
}

std::string live_model_url(const LiveModelEntry& entry) { return live_model_url(entry, live_model_set().base_url); }

std::string live_model_url(const LiveModelEntry& entry, std::string_view base_url) {
  if (entry.url.size() >= 8 && entry.url.starts_with("https://")) return entry.url;
  // Joined without a separator, so the row's suffix brings its own leading slash.
  return std::string(base_url) + entry.url;
}

fs::path live_model_dir(const fs::path& models_base) { return models_base / "models" / "live"; }

bool verify_live_model_file(const fs::path& live_dir, const LiveModelEntry& entry) {
  return verify_live_model_file(live_dir, entry, &sha256_file);
}

bool verify_live_model_file(const fs::path& live_dir, const LiveModelEntry& entry, const FileHasher& hash) {
  const fs::path file = live_dir / fs::path(entry.path);
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return false;
  const auto size = fs::file_size(file, ec);
  // Comparing sizes first spares hashing a file that can't match, such as a partial encoder of
  // several hundred megabytes.
  if (ec || size != entry.size) return false;
  // A build without a pinned digest cannot vouch for any file, and removes none.
  if (!is_digest(entry.sha256)) return false;

  // Taken before hashing, so if the file's time or size changes during the read, the stamp written
  // below no longer fits and the next check hashes again.
  const std::string stamp_text = stamp_text_of(entry, size, file);
  const fs::path stamp = stamp_of(file);
  if (auto stamped = platform::read_regular_file(stamp, files::kModelStampKind); stamped && *stamped == stamp_text)
    return true;

  auto digest = hash(file);
  // A read error says nothing about the content, so the file stays.
  if (!digest) {
    log::get(kTarget)->warn("Live model {} could not be read: {}", entry.path, digest.error().to_string());
    return false;
  }
  if (*digest == entry.sha256) {
    write_stamp(stamp, stamp_text);
    return true;
  }
  log::get(kTarget)->warn("Live model {} has SHA-256 {}, expected {}; removing it", entry.path, *digest, entry.sha256);
  // Errors from both removals are ignored; the answer is false either way.
  fs::remove(file, ec);
  fs::remove(stamp, ec);
  return false;
}

void stamp_live_model_file(const fs::path& live_dir, const LiveModelEntry& entry) {
  const fs::path file = live_dir / fs::path(entry.path);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // Same size and digest conditions as in verification, but nothing is hashed here.
  if (ec || size != entry.size || !is_digest(entry.sha256)) return;
  write_stamp(stamp_of(file), stamp_text_of(entry, size, file));
}

std::optional<fs::path> live_engine_exe_path() { return live_engine_exe_path(platform::current_executable()); }

std::optional<fs::path> live_engine_exe_path(const std::optional<fs::path>& running_exe) {
  // Without a known executable or a parent folder there is no place to look.
  if (!running_exe || !running_exe->has_parent_path()) return std::nullopt;
  fs::path candidate = running_exe->parent_path() / "kivo-live";
  std::error_code ec;
  if (!fs::exists(fs::status(candidate, ec))) return std::nullopt;
  return candidate;
}

LiveEngineSources installed_live_engine_sources() {
  return LiveEngineSources{live_engine_exe_path(), live_model_set().entries, &sha256_file};
}

std::optional<LiveEngineCommand> live_engine_command(const fs::path& models_base, bool speakers) {
  return live_engine_command(models_base, speakers, installed_live_engine_sources());
}

std::optional<LiveEngineCommand> live_engine_command(const fs::path& models_base, bool speakers,
                                                     const LiveEngineSources& sources) {
  const fs::path dir = live_model_dir(models_base);
  if (!sources.engine) return std::nullopt;
  // An empty std::function would throw when called, so the real hasher stands in for it.
  const FileHasher hash = sources.hash ? sources.hash : FileHasher(&sha256_file);
  // Guards the indexing below against a short list.
  if (sources.entries.size() < kSpeechModelRows) return std::nullopt;
  for (std::size_t i = 0; i < kSpeechModelRows; ++i) {
    // The first row that fails ends the attempt, and later rows are not checked.
    if (!verify_live_model_file(dir, sources.entries[i], hash)) return std::nullopt;
  }
  LiveEngineCommand command{*sources.engine, {"--model", path_text(dir / kSpeechModelDir), "--threads", "2"}};
  // The speaker model is optional: if it is absent or fails its check, the command is still
  // returned, just without --speaker-model. With speakers false it isn't even checked.
  if (speakers && sources.entries.size() > kSpeechModelRows &&
      verify_live_model_file(dir, sources.entries[kSpeechModelRows], hash)) {
    command.args.push_back("--speaker-model");
    command.args.push_back(path_text(dir / kSpeakerModelFile));
  }
  return command;
}

}  // namespace kivo::live
