#pragma once
// A disk for tests that runs full, and has room again, when the test says: the work files are
// real files (readable as they stand), but together they may grow only by the room the disk has.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/work_file.h"

namespace kivo::platform::fake {

class FakeDisk {
 public:
  // `room`: bytes every file opened on it may grow by, together.
  explicit FakeDisk(std::uint64_t room) : room_(room) {}

  // The room left from now on (what was freed, or another file filling it).
  void set_room(std::uint64_t bytes);
  std::uint64_t room() const;
  // From now on every write and every open fails with this system error, writing nothing (a
  // failure that does not pass, as a file system gone read-only); none: as the room allows.
  void fail_with(std::optional<int> os_error);
  // Writes refused so far, in part or in whole.
  int refused_writes() const;
  // While held, every write waits before it reaches the disk, as on a disk too busy to answer,
  // until the disk is let go.
  void hold_writes(bool held);
  // Writes waiting now for a held disk.
  int waiting_writes() const;

  // Opens files on this disk; the disk must outlive them.
  WorkFileOpener opener();

 private:
  friend class FakeWorkFile;
  mutable std::mutex mutex_;
  std::uint64_t room_;
  std::optional<int> failure_;
  int refused_ = 0;
  bool held_ = false;
  int waiting_ = 0;
  std::condition_variable let_go_;
};

}  // namespace kivo::platform::fake
