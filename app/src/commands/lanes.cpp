/*
 * Keeps a queue of place ids per key, and beside them each place's start callback until its id is
 * at the front of all its queues. enter appends an id and may start it at once; Turn::end removes
 * one and starts the places it alone still held back. One mutex guards both maps, and callbacks
 * run only after it is released, because a callback may drop its turn at once and so need the lock
 * again.
 */
#include "commands/lanes.h"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kivo::commands {

struct RecordingLanes::Shared {
  struct Place {
    std::vector<std::string> keys;
    std::function<void(Turn)> start;
    bool started = false;
  };

  mutable std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::uint64_t>> lanes;
  std::unordered_map<std::uint64_t, Place> places;
  // Starts at 1 because id 0 marks a turn that holds no place.
  std::uint64_t next_id = 1;

  // Whether the place is first in each of its lanes. Under the mutex.
  bool first_everywhere(std::uint64_t id, const Place& place) const {
    return std::all_of(place.keys.begin(), place.keys.end(), [&](const std::string& key) {
      auto lane = lanes.find(key);
      return lane != lanes.end() && !lane->second.empty() && lane->second.front() == id;
    });
  }

  // Takes the start of a place whose turn it is. Under the mutex.
  static std::function<void(Turn)> claim_start(Place& place) {
    place.started = true;
    return std::move(place.start);
  }

  // Removes a place from its lanes (started or not: a start that never ran still gives way) and
  // gives the places whose turn it now is. Under the mutex.
  std::vector<std::pair<std::uint64_t, std::function<void(Turn)>>> remove(std::uint64_t id) {
    std::vector<std::pair<std::uint64_t, std::function<void(Turn)>>> due;
    auto found = places.find(id);
    if (found == places.end()) return due;
    // Moved out first, since the erase below destroys the place that owns them.
    const std::vector<std::string> keys = std::move(found->second.keys);
    places.erase(found);
    for (const auto& key : keys) {
      auto lane = lanes.find(key);
      if (lane == lanes.end()) continue;
      auto& ids = lane->second;
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
      if (ids.empty()) {
        lanes.erase(lane);
        continue;
      }
      const std::uint64_t next = ids.front();
      auto waiting = places.find(next);
      // Two places can share several lanes: if 1 and 2 both hold a and b, ending 1 claims 2 at
      // lane a, and at lane b `started` keeps it from being claimed again.
      if (waiting == places.end() || waiting->second.started) continue;
      if (first_everywhere(next, waiting->second)) due.emplace_back(next, claim_start(waiting->second));
    }
    return due;
  }
};

RecordingLanes::Turn::Turn(Turn&& other) noexcept
    : shared_(std::move(other.shared_)), id_(std::exchange(other.id_, 0)) {}

RecordingLanes::Turn& RecordingLanes::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    // The place held so far must end before it is overwritten, or its lanes would stay blocked.
    end();
    shared_ = std::move(other.shared_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void RecordingLanes::Turn::end() {
  if (!shared_ || id_ == 0) return;
  // Emptying the members first makes a second end, or the destructor after it, do nothing; the
  // local pointer keeps the shared state alive for the callbacks.
  auto shared = std::move(shared_);
  const std::uint64_t id = std::exchange(id_, 0);
  std::vector<std::pair<std::uint64_t, std::function<void(Turn)>>> due;
  {
    std::lock_guard g(shared->mutex);
    due = shared->remove(id);
  }
  for (auto& [next, start] : due) {
    // Built before `start` is checked, so a place with an empty callback still ends when `turn`
    // goes out of scope.
    Turn turn(shared, next);
    if (start) start(std::move(turn));
  }
}

RecordingLanes::RecordingLanes() : shared_(std::make_shared<Shared>()) {}

void RecordingLanes::enter(const std::vector<std::string>& keys, std::function<void(Turn)> start) {
  std::vector<std::string> distinct = keys;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.empty()) {
    start(Turn{});
    return;
  }
  std::uint64_t id = 0;
  std::function<void(Turn)> now;
  {
    std::lock_guard g(shared_->mutex);
    id = shared_->next_id++;
    // All lanes get the id under one lock, so ids ascend in every lane and two places can never
    // each be ahead of the other.
    for (const auto& key : distinct) shared_->lanes[key].push_back(id);
    auto& place = shared_->places[id];
    place.keys = std::move(distinct);
    place.start = std::move(start);
    if (shared_->first_everywhere(id, place)) now = Shared::claim_start(place);
  }
  if (now) now(Turn(shared_, id));
}

RecordingLanes::Turn RecordingLanes::wait_turn(const std::vector<std::string>& keys) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<Turn>>();
  auto turn = promise->get_future();
  enter(keys, [promise](Turn t) { promise->set_value(std::move(t)); });
  return turn.get();
}

std::size_t RecordingLanes::places() const {
  std::lock_guard g(shared_->mutex);
  return shared_->places.size();
}

RecordingLanes& recording_lanes() {
  static RecordingLanes lanes;
  return lanes;
}

// Works on the text alone: "r/./a" and "r/a" give one key, but links are not resolved.
std::string recording_lane(const std::filesystem::path& folder) { return folder.lexically_normal().native(); }

}  // namespace kivo::commands
