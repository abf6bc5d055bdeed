#include "storage/finalising.h"

namespace kivo {

namespace fs = std::filesystem;

fs::path FinaliseTracker::key(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  fs::path normal = absolute.lexically_normal();
  // "/a/b/" and "/a/b" name one folder.
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  return normal;
}

void FinaliseTracker::begin(const fs::path& folder) {
  std::lock_guard g(mutex_);
  ++marks_[key(folder)];
}

void FinaliseTracker::end(const fs::path& folder) {
  {
    std::lock_guard g(mutex_);
    auto it = marks_.find(key(folder));
    if (it == marks_.end()) return;
    if (--it->second <= 0) marks_.erase(it);
  }
  changed_.notify_all();
}

bool FinaliseTracker::finalising(const fs::path& folder) const {
  std::lock_guard g(mutex_);
  return marks_.contains(key(folder));
}

bool FinaliseTracker::wait_until_finalised(const fs::path& folder, std::chrono::milliseconds limit) const {
  const fs::path k = key(folder);
  std::unique_lock g(mutex_);
  return changed_.wait_for(g, limit, [&] { return !marks_.contains(k); });
}

FinaliseTracker::Mark::Mark(std::shared_ptr<FinaliseTracker> tracker, fs::path folder)
    : tracker_(std::move(tracker)), folder_(std::move(folder)) {
  if (tracker_) tracker_->begin(folder_);
}

FinaliseTracker::Mark::~Mark() {
  if (tracker_) tracker_->end(folder_);
}

std::shared_ptr<FinaliseTracker> process_finalise_tracker() {
  static const auto tracker = std::make_shared<FinaliseTracker>();
  return tracker;
}

}  // namespace kivo
