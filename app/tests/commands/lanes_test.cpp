// The lanes of recording folders on their own: order within a lane, independence between lanes,
// and places in several lanes at once.
#include "commands/lanes.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kivo::commands {
namespace {

using namespace std::chrono_literals;
using Turn = RecordingLanes::Turn;

// Places whose turns a test holds and ends by hand, noting which have started.
class Held {
 public:
  explicit Held(RecordingLanes& lanes) : lanes_(lanes) {}
  // The number of the place taken.
  int take(std::vector<std::string> keys) {
    std::lock_guard g(mutex_);
    const int n = static_cast<int>(turns_.size());
    turns_.emplace_back();
    lanes_.enter(keys, [this, n](Turn t) {
      std::lock_guard g(mutex_);
      turns_[n] = std::move(t);
      started_.push_back(n);
    });
    return n;
  }
  std::vector<int> started() {
    std::lock_guard g(mutex_);
    return started_;
  }
  void end(int n) {
    std::optional<Turn> t;
    {
      std::lock_guard g(mutex_);
      t = std::move(turns_[n]);
      turns_[n].reset();
    }
    t.reset();  // outside the mutex: ending it may start the next one, which notes itself
  }

 private:
  RecordingLanes& lanes_;
  std::recursive_mutex mutex_;
  std::vector<std::optional<Turn>> turns_;
  std::vector<int> started_;
};

TEST(RecordingLanes, PlacesOfOneLaneRunOneAtATimeInTheOrderTheyWereTakenWhateverThreadsRunThem) {
  RecordingLanes lanes;
  asio::thread_pool pool(8);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  constexpr int kPlaces = 400;
  for (int i = 0; i < kPlaces; ++i) {
    lanes.enter({"/r/a"}, [&, i](Turn turn) {
      auto held = std::make_shared<Turn>(std::move(turn));
      asio::post(pool, [&, i, held] {
        const int now = ++running;
        most = std::max(most.load(), now);
        {
          std::lock_guard g(mutex);
          order.push_back(i);
        }
        --running;
        held->end();
      });
    });
  }
  pool.join();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kPlaces));
  for (int i = 0; i < kPlaces; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(lanes.places(), 0u);
}

TEST(RecordingLanes, APlaceInSeveralLanesWaitsForEachAndWhatComesBehindItWaitsForIt) {
  RecordingLanes lanes;
  Held held(lanes);
  const int a = held.take({"a"});
  const int ab = held.take({"a", "b", "a"});  // a key named twice counts once
  const int b = held.take({"b"});
  const int ba = held.take({"b", "a"});
  const int c = held.take({"c"});
  // "b" is free, yet its first place waits for "a"; "c" has nothing ahead of it.
  EXPECT_EQ(held.started(), (std::vector<int>{a, c}));
  held.end(a);
  EXPECT_EQ(held.started(), (std::vector<int>{a, c, ab}));
  held.end(ab);
  EXPECT_EQ(held.started(), (std::vector<int>{a, c, ab, b}));
  held.end(b);
  EXPECT_EQ(held.started(), (std::vector<int>{a, c, ab, b, ba}));
  held.end(ba);
  held.end(c);
  EXPECT_EQ(lanes.places(), 0u);
}

TEST(RecordingLanes, ATurnDroppedUnusedLetsTheNextGoAndAWaiterWaitsForItsOwnTurn) {
  RecordingLanes lanes;
  Held held(lanes);
  const int first = held.take({"a"});
  lanes.enter({"a"}, [](Turn) {});  // dropped: its place ends as it starts
  std::atomic<bool> waited{false};
  std::jthread waiter([&] {
    Turn t = lanes.wait_turn({"a"});
    waited = true;
  });
  // The first, the dropped one and the waiter.
  for (int i = 0; i < 20000 && lanes.places() < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(lanes.places(), 3u) << "the waiter has taken its place";
  EXPECT_FALSE(waited.load()) << "the first place still holds the lane";
  held.end(first);
  waiter.join();
  EXPECT_TRUE(waited.load());
  bool at_once = false;
  lanes.enter({}, [&](Turn) { at_once = true; });
  EXPECT_TRUE(at_once) << "a call of no recording takes no lane";
  EXPECT_EQ(lanes.places(), 0u);
}

}  // namespace
}  // namespace kivo::commands
