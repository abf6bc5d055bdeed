/*
 * Wraps real work files so that their growth draws on one room figure shared through the disk. The
 * disk's mutex guards that room, the scripted failure and the hold, and a write keeps it through
 * the real write, so two files cannot spend the same bytes.
 */
#include "platform/fake/fake_work_file.h"

#include <algorithm>
#include <cerrno>

namespace kivo::platform::fake {

namespace fs = std::filesystem;

// A real work file whose growth the disk's room bounds.
class FakeWorkFile final : public WorkFile {
 public:
  FakeWorkFile(FakeDisk& disk, std::unique_ptr<WorkFile> file) : disk_(disk), file_(std::move(file)) {}

  std::expected<void, WriteFailure> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    std::unique_lock g(disk_.mutex_);
    ++disk_.waiting_;
    // Waiting releases the mutex, so the test can still read waiting_writes, set a failure or let
    // go. The failure is checked afterwards, so one set during the hold hits the held writes too.
    disk_.let_go_.wait(g, [&] { return !disk_.held_; });
    --disk_.waiting_;
    if (disk_.failure_) {
      ++disk_.refused_;
      return std::unexpected(WriteFailure{IoError::from_errno(*disk_.failure_), 0});
    }
    auto size = file_->size();
    if (!size) return std::unexpected(WriteFailure{size.error(), 0});
    const std::uint64_t end = offset + bytes.size();
    // Only bytes past the current end count. With size 100, 30 bytes at offset 90 end at 120 and
    // grow the file by 20; if the room is 5, fits is 30 - (20 - 5) = 15, the file ends at 105 and
    // the room drops to 0.
    const std::uint64_t growth = end > *size ? end - std::max(*size, offset) : 0;
    std::size_t fits = bytes.size();
    if (growth > disk_.room_) fits = static_cast<std::size_t>(bytes.size() - (growth - disk_.room_));
    if (fits > 0) {
      if (auto w = file_->write_at(offset, bytes.first(fits)); !w) return w;
      if (offset + fits > *size) disk_.room_ -= offset + fits - std::max(*size, offset);
    }
    if (fits < bytes.size()) {
      ++disk_.refused_;
      // The failure carries how many bytes did land, so the caller can tell a partial write from
      // none.
      return std::unexpected(WriteFailure{IoError::from_errno(ENOSPC), fits});
    }
    return {};
  }

  std::expected<std::uint64_t, IoError> size() const override { return file_->size(); }

  std::expected<void, IoError> truncate(std::uint64_t size) override {
    std::lock_guard g(disk_.mutex_);
    auto before = file_->size();
    if (auto r = file_->truncate(size); !r) return r;
    // Shrinking gives the freed bytes back to the shared room; lengthening a file this way takes
    // none.
    if (before && size < *before) disk_.room_ += *before - size;
    return {};
  }

  std::expected<void, IoError> start_writeback() override { return file_->start_writeback(); }
  std::expected<void, IoError> close() override { return file_->close(); }

 private:
  FakeDisk& disk_;
  std::unique_ptr<WorkFile> file_;
};

void FakeDisk::set_room(std::uint64_t bytes) {
  std::lock_guard g(mutex_);
  room_ = bytes;
}

std::uint64_t FakeDisk::room() const {
  std::lock_guard g(mutex_);
  return room_;
}

void FakeDisk::fail_with(std::optional<int> os_error) {
  std::lock_guard g(mutex_);
  failure_ = os_error;
}

int FakeDisk::refused_writes() const {
  std::lock_guard g(mutex_);
  return refused_;
}

void FakeDisk::hold_writes(bool held) {
  {
    std::lock_guard g(mutex_);
    held_ = held;
  }
  let_go_.notify_all();
}

int FakeDisk::waiting_writes() const {
  std::lock_guard g(mutex_);
  return waiting_;
}

WorkFileOpener FakeDisk::opener() {
  return [this](const fs::path& path) -> std::expected<std::unique_ptr<WorkFile>, IoError> {
    {
      // The lock covers only the failure check and is released before the real file is created.
      std::lock_guard g(mutex_);
      if (failure_) return std::unexpected(IoError::from_errno(*failure_));
    }
    auto file = create_work_file(path);
    if (!file) return std::unexpected(file.error());
    return std::make_unique<FakeWorkFile>(*this, std::move(*file));
  };
}

}  // namespace kivo::platform::fake
