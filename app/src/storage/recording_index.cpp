#include "storage/recording_index.h"

#include <algorithm>
#include <numeric>

#include "storage/recording.h"
#include "util/parallel.h"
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

// Enough files to be worth threads, how many threads, and how many pieces the work is cut in
// (so a thread that was slow to start does not leave one long share to the others).
constexpr std::size_t kSideBySideFrom = 256;
constexpr std::size_t kReaders = 4;
constexpr std::size_t kChunks = 16;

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
  // forgets a record never waits for a listing. The buffers are small on purpose: on a library
  // of thousands, touching fresh memory is a good part of a listing's cost.
  const std::size_t n = listed->size();
  std::vector<std::shared_ptr<const Kept>> known(n);
  std::vector<bool> stale(n);  // kept for another folder of the same name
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
    for (std::size_t i = 0; i < n; ++i) {
      const auto& l = (*listed)[i];
      auto k = kept_.find(l.name);
      if (k == kept_.end()) continue;
      ++listed_and_kept;
      // A different folder under a kept name (swapped or made again by hand) is read anew.
      if (k->second->folder_inode == l.inode) {
        known[i] = k->second;
      } else {
        stale[i] = true;
      }
    }
    generation = generation_;
  }

  std::vector<std::shared_ptr<const RecordingMetadata>> records(n);
  std::vector<std::size_t> to_look_at;
  for (std::size_t i = 0; i < n; ++i) {
    if (known[i] && !full_check) {
      records[i] = known[i]->metadata;
    } else {
      to_look_at.push_back(i);
    }
  }

  // What the files say, found side by side when many are to be looked at (the first listing
  // after start, and each full check): a stat and a read cost system calls each.
  struct Found {
    std::shared_ptr<const Kept> keep;
    bool drop = false;  // what is kept under the name is out of date
    bool read = false;
  };
  std::vector<Found> found(to_look_at.size());
  auto look_at = [&](std::size_t j) {
    const std::size_t i = to_look_at[j];
    Found& f = found[j];
    const fs::path file = dir / (*listed)[i].name / kMetadataFile;
    const bool was_kept = known[i] || stale[i];
    auto stamp = platform::file_stamp(file);
    if (!stamp) {
      f.drop = was_kept;
      return;
    }
    if (known[i] && known[i]->stamp == *stamp) {
      records[i] = known[i]->metadata;
      return;
    }
    // Read after the stamp was taken: the content is at least as new as the stamp.
    if (auto m = load_recording_metadata(file)) records[i] = std::make_shared<const RecordingMetadata>(std::move(*m));
    f.read = true;
    if (settled(*stamp, now)) {
      f.keep = std::make_shared<const Kept>(Kept{*stamp, (*listed)[i].inode, records[i]});
    } else {
      f.drop = was_kept;
    }
  };
  if (to_look_at.size() < kSideBySideFrom) {
    for (std::size_t j = 0; j < to_look_at.size(); ++j) look_at(j);
  } else {
    std::vector<std::function<void()>> chunks;
    const std::size_t per_chunk = (to_look_at.size() + kChunks - 1) / kChunks;
    for (std::size_t start = 0; start < to_look_at.size(); start += per_chunk) {
      chunks.emplace_back([&, start] {
        const std::size_t end = std::min(start + per_chunk, to_look_at.size());
        for (std::size_t j = start; j < end; ++j) look_at(j);
      });
    }
    parallel::run_bounded(chunks, kReaders);
  }
  // Unusable files stand for a fresh record, made anew at each listing as a scan would.
  for (auto& r : records) {
    if (!r) r = std::make_shared<const RecordingMetadata>(new_recording_metadata());
  }

  {
    std::lock_guard lock(mutex_);
    for (const auto& f : found) reads_ += f.read ? 1 : 0;
    if (root_ == storage_root) {
      for (std::size_t j = 0; j < found.size(); ++j) {
        if (found[j].drop) listed_and_kept -= kept_.erase((*listed)[to_look_at[j]].name);
      }
      // A forget while this listing read may stand for a write this listing read before.
      if (generation_ == generation) {
        for (std::size_t j = 0; j < found.size(); ++j) {
          if (!found[j].keep) continue;
          if (kept_.insert_or_assign((*listed)[to_look_at[j]].name, std::move(found[j].keep)).second) {
            ++listed_and_kept;
          }
        }
        if (full_check) last_full_check_ = now;
      }
      // Folders no longer listed lose their records, so a folder made again under the same
      // name is read anew.
      if (kept_.size() > listed_and_kept) {
        std::unordered_map<std::string, std::shared_ptr<const Kept>> still;
        still.reserve(n);
        for (const auto& l : *listed) {
          if (auto k = kept_.find(l.name); k != kept_.end()) still.insert(std::move(*k));
        }
        kept_ = std::move(still);
      }
    }
  }

  // Positions are sorted, and the answer is built once in that order.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return records[a]->created > records[b]->created; });
  std::vector<IndexedRecording> out;
  out.reserve(n);
  for (auto i : order) out.push_back(IndexedRecording{std::move(records[i]), std::move((*listed)[i].name)});
  return out;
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
