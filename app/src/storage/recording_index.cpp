#include "storage/recording_index.h"

#include <algorithm>
#include <numeric>

#include "storage/recording.h"
#include "util/text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// The recording folders: links, files and merge staging folders are no recordings.
std::expected<std::vector<platform::FolderEntry>, IoError> list_folders(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return std::vector<platform::FolderEntry>{};
  auto entries = platform::list_folder(dir);
  if (!entries) return std::unexpected(entries.error());
  std::erase_if(*entries, [](const platform::FolderEntry& e) {
    return !e.is_folder || text::to_valid_utf8(e.name).ends_with(kStagingSuffix);
  });
  return entries;
}

bool settled(const platform::FileStamp& stamp, time::Instant now) {
  const auto limit = (now - kUnsettledWindow).time_since_epoch().count();
  return stamp.modified_ns < limit && stamp.changed_ns < limit;
}

}  // namespace

RecordingIndex::RecordingIndex(Clock clock) : clock_(std::move(clock)) {}

std::expected<std::vector<IndexedRecording>, IoError> RecordingIndex::list(const fs::path& storage_root,
                                                                           IndexCheck check) {
  const time::Instant now = [&] {
    std::lock_guard lock(mutex_);
    return clock_();
  }();
  const fs::path dir = storage_root / kRecordingsDir;
  auto listed = list_folders(dir);
  if (!listed) return std::unexpected(listed.error());

  // What is kept is copied out under the lock; the files are read without it, so a writer that
  // forgets a record never waits for a listing.
  std::vector<std::optional<Kept>> known(listed->size());
  std::vector<bool> stale(listed->size());  // kept for another folder of the same name
  bool full_check = check == IndexCheck::Every;
  std::uint64_t generation = 0;
  std::size_t listed_and_kept = 0;
  {
    std::lock_guard lock(mutex_);
    if (root_ != storage_root) {
      kept_.clear();
      last_full_check_.reset();
      root_ = storage_root;
    }
    full_check =
        full_check || !last_full_check_ || now < *last_full_check_ || now - *last_full_check_ >= kOutsideChangeBound;
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const auto& l = (*listed)[i];
      auto k = kept_.find(l.name);
      if (k == kept_.end()) continue;
      ++listed_and_kept;
      // A different folder under a kept name (swapped or made again by hand) is read anew.
      if (k->second.folder_inode == l.inode)
        known[i] = k->second;
      else
        stale[i] = true;
    }
    generation = generation_;
  }

  std::vector<IndexedRecording> out;
  out.reserve(listed->size());
  std::vector<std::pair<std::string, Kept>> fresh;
  std::vector<std::string> gone;  // kept records whose file is no longer there
  std::uint64_t read_count = 0;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    auto& name = (*listed)[i].name;
    const std::uint64_t folder_inode = (*listed)[i].inode;
    std::shared_ptr<const RecordingMetadata> metadata;
    if (known[i] && !full_check) {
      metadata = std::move(known[i]->metadata);
    } else if (const fs::path file = dir / name / kMetadataFile; auto stamp = platform::file_stamp(file)) {
      if (known[i] && known[i]->stamp == *stamp) {
        metadata = std::move(known[i]->metadata);
      } else {
        // Read after the stamp was taken: the content is at least as new as the stamp.
        if (auto m = load_recording_metadata(file)) metadata = std::make_shared<const RecordingMetadata>(std::move(*m));
        ++read_count;
        if (settled(*stamp, now)) {
          fresh.emplace_back(name, Kept{*stamp, folder_inode, metadata});
        } else if (known[i] || stale[i]) {
          gone.push_back(name);  // what is kept is older than the file
        }
      }
    } else if (known[i] || stale[i]) {
      gone.push_back(name);
    }
    if (!metadata) metadata = std::make_shared<const RecordingMetadata>(new_recording_metadata());
    out.push_back(IndexedRecording{std::move(metadata), std::move(name)});
  }

  {
    std::lock_guard lock(mutex_);
    reads_ += read_count;
    if (root_ == storage_root) {
      for (const auto& name : gone) listed_and_kept -= kept_.erase(name);
      // A forget while this listing read may stand for a write this listing read before.
      if (generation_ == generation) {
        for (auto& [name, kept] : fresh) {
          if (kept_.insert_or_assign(std::move(name), std::move(kept)).second) ++listed_and_kept;
        }
        if (full_check) last_full_check_ = now;
      }
      // Folders no longer listed lose their records, so a folder made again under the same
      // name is read anew.
      if (kept_.size() > listed_and_kept) {
        std::unordered_map<std::string, Kept> still;
        still.reserve(out.size());
        for (const auto& e : out) {
          if (auto k = kept_.find(e.name); k != kept_.end()) still.insert(std::move(*k));
        }
        kept_ = std::move(still);
      }
    }
  }

  // Positions are sorted, not the records: fewer bytes move.
  std::vector<std::uint32_t> order(out.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return out[a].metadata->created > out[b].metadata->created;
  });
  std::vector<IndexedRecording> sorted;
  sorted.reserve(out.size());
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

void RecordingIndex::forget(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  std::lock_guard lock(mutex_);
  kept_.erase(normal.filename().native());
  ++generation_;
}

void RecordingIndex::forget_all() {
  std::lock_guard lock(mutex_);
  kept_.clear();
  last_full_check_.reset();
  ++generation_;
}

void RecordingIndex::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

std::uint64_t RecordingIndex::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

RecordingIndex& recording_index() {
  static RecordingIndex index;
  return index;
}

}  // namespace kivo
