#include "storage/recording.h"

#include "storage/recording_index.h"

namespace kivo {

namespace fs = std::filesystem;

std::expected<std::vector<RecordingEntry>, IoError> scan_recordings(const fs::path& storage_root) {
  // Every stamp is checked: callers act on what they get (recovery, merging), so nothing that
  // changed outside the process may be missed.
  auto indexed = recording_index().list(storage_root, IndexCheck::Every);
  if (!indexed) return std::unexpected(indexed.error());
  std::vector<RecordingEntry> out;
  out.reserve(indexed->size());
  const fs::path dir = storage_root / kRecordingsDir;
  for (const auto& e : *indexed) out.push_back(RecordingEntry{*e.metadata, dir / e.name});
  return out;
}

}  // namespace kivo
