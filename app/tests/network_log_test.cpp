/*
 * Checks the log of network requests, which is shared by the whole process, so each test that adds
 * entries clears it first and then works on a snapshot.
 */
#include "network_log.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(NetworkLog, KeepsTheNewest500) {
  network_log_clear();
  // Requests 0 to 500 are 501 entries, one more than the log holds, so number 0 is pushed out and
  // number 1 becomes the oldest.
  for (int i = 0; i < 501; ++i) log_network_request("http://127.0.0.1/" + std::to_string(i), "p", "GET", 200);
  auto all = network_log_snapshot();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().destination, "http://127.0.0.1/1");
  EXPECT_EQ(all.back().destination, "http://127.0.0.1/500");
  network_log_clear();
  EXPECT_TRUE(network_log_snapshot().empty());
  EXPECT_EQ(network_log_to_json(network_log_snapshot()).dump(), "[]");
}

TEST(NetworkLog, SnapshotIsACopyAndTextsAreKeptAsGiven) {
  network_log_clear();
  log_network_request("", "", "WRITE", std::nullopt);
  auto snap = network_log_snapshot();
  log_network_request("x", "y", "POST", 500);
  network_log_clear();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].destination, "");
  EXPECT_EQ(snap[0].purpose, "");
}

TEST(NetworkLog, EntryJsonForm) {
  using namespace std::chrono;
  NetworkLogEntry e{time::Instant{} + seconds{1765000000} + milliseconds{500}, "http://localhost:11434",
                    "AI status check (localhost)", "GET", std::nullopt};
  // Comparing the dumped text also fixes the order of the keys. A missing status is written as
  // null, not left out.
  EXPECT_EQ(network_log_entry_to_json(e).dump(),
            R"j({"timestamp":"2025-12-06T05:46:40.500Z","destination":"http://localhost:11434",)j"
            R"j("purpose":"AI status check (localhost)","method":"GET","status":null})j");
  e.status = 200;
  e.timestamp = time::Instant{} + seconds{1765000000};
  EXPECT_EQ(network_log_entry_to_json(e)["status"].dump(), "200");
  EXPECT_EQ(network_log_entry_to_json(e)["timestamp"], "2025-12-06T05:46:40Z");
  // The fraction has as many digits as it needs: none for whole seconds, three for 500 ms, nine
  // for 7 ns.
  e.timestamp += nanoseconds{7};
  EXPECT_EQ(network_log_entry_to_json(e)["timestamp"], "2025-12-06T05:46:40.000000007Z");
}

}  // namespace
}  // namespace kivo
