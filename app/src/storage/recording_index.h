#pragma once
// The parsed records of the recording folders, kept between listings: a library of thousands of
// recordings is otherwise thousands of files opened, read and parsed for every page shown.
//
// A kept record is given again while nothing says it changed:
// - this process's own changes (a metadata.json written, a folder renamed in or out) forget the
//   folder's record at once, so the next listing reads it again;
// - a folder that appears, disappears or is renamed is seen by the directory listing itself,
//   which also gives each folder's inode, so another folder under a kept name is read anew;
// - changes made outside the process are found by the file's stamp (inode, size, times). A
//   listing that must be exact checks every stamp; the quick one checks them at most once per
//   `kOutsideChangeBound`, because a stat per folder costs ten times the directory listing here.
// A record read from a file changed within `kUnsettledWindow` is not kept: a second write in the
// same tick of a coarse file-system clock could leave the stamp as it was.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/filesystem.h"
#include "storage/metadata.h"
#include "util/io_error.h"
#include "util/time.h"

namespace kivo {

inline constexpr std::chrono::seconds kOutsideChangeBound{5};
inline constexpr std::chrono::seconds kUnsettledWindow{3};

struct IndexedRecording {
  std::shared_ptr<const RecordingMetadata> metadata;
  std::string name;  // the folder's name in the recordings folder, as the file system has it
};

enum class IndexCheck {
  // Every metadata.json is looked at (one stat each); only the changed ones are read again.
  Every,
  // Kept records are given as they are unless the last check of every stamp is older than
  // `kOutsideChangeBound`.
  Recent,
};

class RecordingIndex {
 public:
  using Clock = std::function<time::Instant()>;
  explicit RecordingIndex(Clock clock = &time::now_utc);

  // Every recording folder under root/recordings, newest `created` first (ties keep the file
  // system's order). Links, files and merge staging folders are skipped; a folder whose
  // metadata.json is missing or unreadable is listed with a fresh record of now (not written).
  // No recordings folder gives an empty list.
  std::expected<std::vector<IndexedRecording>, IoError> list(const std::filesystem::path& storage_root,
                                                             IndexCheck check);

  // The folder's record is read again by the next listing. Called after the change is on disk.
  void forget(const std::filesystem::path& folder);
  void forget_all();

  // Tests move time on with their own clock.
  void set_clock(Clock clock);

  // How many metadata.json files listings have read and parsed so far.
  std::uint64_t reads() const;

 private:
  struct Kept {
    platform::FileStamp stamp;
    std::uint64_t folder_inode = 0;
    std::shared_ptr<const RecordingMetadata> metadata;  // null: the file does not parse
  };

  Clock clock_;
  mutable std::mutex mutex_;
  std::filesystem::path root_;
  std::unordered_map<std::string, std::shared_ptr<const Kept>> kept_;
  std::optional<time::Instant> last_full_check_;
  std::uint64_t generation_ = 0;  // counts forgets: a listing that overlapped one keeps nothing
  std::uint64_t reads_ = 0;
};

// The one index of this process, which the own writers of metadata.json tell of their changes.
RecordingIndex& recording_index();

}  // namespace kivo
