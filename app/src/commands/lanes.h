#pragma once
// One recording's changes, one at a time and in the order they came: a page that ticks an item
// done and then not done, or renames a speaker twice, finds its files as its last call left them,
// however the threads that run the calls are scheduled.
//
// Each recording folder has a lane. A call takes one place in the lane of every folder it
// changes, all at once, when the dispatcher receives it; it starts once every place ahead of it in
// each of those lanes has ended, and its place ends when it has been answered. Because places are
// taken in one order across all lanes, a call that changes several folders (a merge) never waits
// for a call that waits for it. A lane holds up nothing but the calls for its own folders.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivo::commands {

class RecordingLanes {
  struct Shared;

 public:
  // A place that has started; ending it (destroying or `end`) lets the next one in each lane go.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { end(); }
    void end();

   private:
    friend class RecordingLanes;
    Turn(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };

  RecordingLanes();

  // Takes a place in the lanes of `keys` (a key named twice counts once) and calls `start` with
  // the turn once it is the place's turn: at once, on this thread, when nothing is ahead;
  // otherwise on the thread that ends the last place ahead of it. `start` must not wait for
  // another place; it hands the turn to the work (or drops it, which ends the place). No keys:
  // `start` is called at once.
  void enter(const std::vector<std::string>& keys, std::function<void(Turn)> start);

  // Takes a place and waits here until it is its turn.
  Turn wait_turn(const std::vector<std::string>& keys);

  // Places taken and not yet ended, of every lane (for tests).
  std::size_t places() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// The lanes of this process: the dispatcher's calls and the summary command's writes share them.
RecordingLanes& recording_lanes();

// The lane key of a recording folder: its path, made lexically normal.
std::string recording_lane(const std::filesystem::path& folder);

}  // namespace kivo::commands
