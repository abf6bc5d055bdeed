#include "storage/recording.h"

#include <algorithm>

#include "util/files.h"
#include "util/text.h"

namespace kivo {

namespace fs = std::filesystem;

std::expected<std::vector<RecordingEntry>, IoError> scan_recordings(const fs::path& storage_root) {
  const fs::path dir = storage_root / kRecordingsDir;
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return std::vector<RecordingEntry>{};

  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  std::vector<RecordingEntry> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    // Judged by the entry itself: a link to a folder is not a recording folder.
    auto own = it->symlink_status(ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    if (!fs::is_directory(own)) continue;
    const std::string name = text::to_valid_utf8(it->path().filename().native());
    if (name.ends_with(kStagingSuffix)) continue;

    fs::path folder = dir / it->path().filename();
    fs::path file = folder / kMetadataFile;
    std::optional<RecordingMetadata> metadata;
    if (files::exists(file)) {
      if (auto m = load_recording_metadata(file)) metadata = std::move(*m);
    }
    out.push_back(RecordingEntry{metadata ? std::move(*metadata) : new_recording_metadata(), folder});
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  std::stable_sort(out.begin(), out.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
    return a.metadata.created > b.metadata.created;
  });
  return out;
}

}  // namespace kivo
