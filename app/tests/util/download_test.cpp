/*
 * Runs download_file against a fake HTTP host and checks the result it returns, the files it
 * leaves in the destination folder and what it tells its callbacks. The usual path is to put a
 * file on the host, wrap a job in Watched, start the download and then compare error, folder
 * listing and collected events. Tests that need a download still in flight hold the reply at the
 * host, wait until the request has arrived and release it afterwards, so their order does not rest
 * on sleeps. ProgressCounter and Claim are also driven directly, without a network.
 */
#include "util/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_download_host.h"
#include "support/fake_ollama.h"
#include "support/test_support.h"
#include "util/sha256.h"

namespace kivo::download {
namespace {

using namespace std::chrono_literals;
using testing::FakeDownloadHost;
using testing::TempDir;
namespace fs = std::filesystem;

// Since 7 and 256 share no factor, the bytes run through all 256 values before they repeat (index
// 37 gives 259 % 256 = 3). A lost or swapped piece therefore changes the text, unless the shift is
// a multiple of 256. Zero bytes occur too, so code that stops at a NUL would fail the comparison.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 % 256);
  return s;
}

// A job with its progress events and reply statuses collected.
struct Watched {
  Job job;
  // Guards both lists while callbacks add to them. The tests read the lists without the lock,
  // which is sound only after download_file has returned.
  std::mutex mutex;
  std::vector<Progress> events;
  std::vector<std::optional<std::uint16_t>> statuses;

  Watched(std::string url, fs::path destination) {
    job.url = std::move(url);
    job.destination = std::move(destination);
    // Both callbacks hold the address of this object, so it must stay where it was built for as
    // long as the job may run. The mutex member already rules out copying and moving it.
    job.on_progress = [this](const Progress& p) {
      std::lock_guard g(mutex);
      events.push_back(p);
    };
    job.on_response = [this](std::optional<std::uint16_t> s) {
      std::lock_guard g(mutex);
      statuses.push_back(s);
    };
  }
};

// Directory iteration has no set order, hence the sort. Tests compare the whole list, so a part
// file left behind fails them just as a missing result does.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DownloadProgress, SendsAfterEachPieceThatReachesOrPassesAMebibyte) {
  ProgressCounter counter(0, 0);
  std::vector<int> after;
  std::vector<std::uint64_t> counts;
  for (int piece = 1; piece <= 11; ++piece) {
    if (auto p = counter.add(600'000)) {
      after.push_back(piece);
      counts.push_back(p->downloaded);
    }
  }
  // The steps are fixed multiples of 1,048,576 and are not measured from the last event. Piece 7
  // shows it: 4,200,000 passes the fourth multiple, 4,194,304, although only 600,000 bytes came
  // since the event at 3,600,000. Pieces 8 and 10 end at 4,800,000 and 6,000,000, short of the
  // next multiples, and stay silent.
  EXPECT_EQ(after, (std::vector<int>{2, 4, 6, 7, 9, 11}));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1'200'000, 2'400'000, 3'600'000, 4'200'000, 5'400'000, 6'600'000}));
}

TEST(DownloadProgress, CountsFromTheOffsetAndAlwaysReportsAPieceOfAStepOrMore) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t piece;
    bool due;
  };
  const Case cases[] = {
      {0, 1'048'576, true},           // exactly one step in one piece
      {0, 5'000'000, true},           // several steps in one piece: still one event
      {0, 1'048'575, false},          // just short of the first step
      {1'048'575, 1, true},           // an earlier file's bytes count towards the step
      {1'048'576, 1'048'575, false},  // the next step is not reached
      {0, 0, false},
  };
  for (const auto& c : cases) {
    // The offset counts as already reported: starting at 1,048,576, another 1,048,575 bytes end at
    // 2,097,151, one short of the second step. The total of 77 is arbitrary and smaller than the
    // counts, which shows that it is passed through and limits nothing.
    ProgressCounter counter(c.offset, 77);
    auto p = counter.add(c.piece);
    EXPECT_EQ(p.has_value(), c.due) << c.offset << " + " << c.piece;
    if (p) {
      EXPECT_EQ(p->downloaded, c.offset + c.piece);
      EXPECT_EQ(p->total, 77u);
    }
  }
}

TEST(Download, StreamsALengthDeclaredBodyIntoPlaceWithProgressAgainstItsLength) {
  FakeDownloadHost host;
  const std::string body = pattern(3 * 1024 * 1024 + 10);
  host.serve_bytes("/f.bin", body);
  TempDir dir;
  Watched w(host.url("/f.bin"), dir / "f.bin");
  ASSERT_TRUE(download_file(w.job));
  EXPECT_EQ(testing::read_text(dir / "f.bin"), body);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"f.bin"});
  // The ten bytes past 3 MiB bring no fourth event. The exact count also relies on no single piece
  // crossing two steps, since such a piece would give one event.
  ASSERT_EQ(w.events.size(), 3u);  // past 1, 2 and 3 MiB
  for (std::size_t i = 0; i < w.events.size(); ++i) {
    // The transport chooses the piece sizes, so an event may come somewhat after its step. Only
    // the lower bound is fixed.
    EXPECT_GE(w.events[i].downloaded, (i + 1) * kProgressStep);
    EXPECT_EQ(w.events[i].total, body.size());
  }
  EXPECT_EQ(w.statuses, (std::vector<std::optional<std::uint16_t>>{200}));
}

TEST(Download, TakesAChunkedBodyWithTotalZeroAndTheOffsetAndHintOfASet) {
  FakeDownloadHost host;
  const std::string body = pattern(2 * 1024 * 1024 + 3);
  FakeDownloadHost::File f;
  f.body = body;
  // A chunked reply declares no length, so without a hint the total stays 0 in every event.
  f.chunked = true;
  host.serve("/c.bin", f);
  TempDir dir;
  {
    Watched w(host.url("/c.bin"), dir / "c.bin");
    ASSERT_TRUE(download_file(w.job));
    EXPECT_EQ(testing::read_text(dir / "c.bin"), body);
    ASSERT_EQ(w.events.size(), 2u);
    for (const auto& e : w.events) EXPECT_EQ(e.total, 0u);
  }
  {
    Watched w(host.url("/c.bin"), dir / "d.bin");
    // As if earlier files of the set had brought 1,000,000 bytes: 1,000,000 + 2,097,155 =
    // 3,097,155, which passes 1 and 2 MiB but not 3 MiB (3,145,728).
    w.job.offset = 1'000'000;
    w.job.total_hint = 9'000'000;
    ASSERT_TRUE(download_file(w.job));
    ASSERT_EQ(w.events.size(), 2u);  // 1 and 2 MiB counted from zero across the set (it ends at 3,097,155)
    EXPECT_GE(w.events[0].downloaded, kProgressStep);
    // This bound tells the two ways of counting apart. A step measured from the offset would first
    // be due at 1,000,000 + kProgressStep, exactly the value excluded here.
    EXPECT_LT(w.events[0].downloaded, kProgressStep + 1'000'000);
    for (const auto& e : w.events) EXPECT_EQ(e.total, 9'000'000u);
  }
}

TEST(Download, FollowsARedirectToTheFile) {
  FakeDownloadHost host;
  host.serve_bytes("/real.bin", "payload");
  FakeDownloadHost::File moved;
  // This entry has a location and no body, so the payload found below can only have come from the
  // target. The local name is the job's destination and follows neither URL.
  moved.location = host.url("/real.bin");
  host.serve("/moved.bin", moved);
  TempDir dir;
  Watched w(host.url("/moved.bin"), dir / "x.bin");
  ASSERT_TRUE(download_file(w.job));
  EXPECT_EQ(testing::read_text(dir / "x.bin"), "payload");
}

TEST(Download, ANotFoundReplyIsLoggedWithItsStatusAndCreatesNoFile) {
  FakeDownloadHost host;
  TempDir dir;
  Watched w(host.url("/missing.bin"), dir / "m.bin");
  auto r = download_file(w.job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Status);
  EXPECT_EQ(r.error().to_string(), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(w.statuses, (std::vector<std::optional<std::uint16_t>>{404}));
  // An empty listing rules out a part file as well as the destination.
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(Download, ABodyCutShortIsRefusedRemovedAndLeavesTheOldFile) {
  // The early end shows differently in the two forms: with a declared length, fewer bytes come
  // than promised; in a chunked body, the closing chunk is missing. Both must end as a Read error.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    FakeDownloadHost host;
    FakeDownloadHost::File f;
    f.body = pattern(400'000);
    f.chunked = chunked;
    f.cut_after = 150'000;
    host.serve("/cut.bin", f);
    TempDir dir;
    // The old file must survive, so the destination may be replaced only after the whole body has
    // arrived.
    testing::write_text(dir / "cut.bin", "the old model");
    Watched w(host.url("/cut.bin"), dir / "cut.bin");
    auto r = download_file(w.job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Read);
    EXPECT_TRUE(r.error().to_string().starts_with("Download error: ")) << r.error().to_string();
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"cut.bin"});
    EXPECT_EQ(testing::read_text(dir / "cut.bin"), "the old model");
  }
}

TEST(Download, APauseWithoutBytesEndsWithATimeOut) {
  FakeDownloadHost host;
  FakeDownloadHost::File f;
  f.body = pattern(300'000);
  f.stall_after = 100'000;
  host.serve("/stall.bin", f);
  TempDir dir;
  Watched w(host.url("/stall.bin"), dir / "s.bin");
  w.job.idle_timeout = 200ms;
  // The limit's clock moves only once every byte before the pause has come, so that a busy
  // machine's own pauses (before the head, between pieces) cannot end the download first.
  std::atomic<std::chrono::steady_clock::rep> moved{0};
  w.job.idle_clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(moved)); };
  w.job.on_bytes = [&](std::uint64_t received) {
    // Relies on on_bytes getting the running total, with one call at exactly 100,000, where the
    // host pauses. The clock then jumps by the full idle limit in one go; before that it stands at
    // zero and no time-out can occur.
    if (received == 100'000) moved += std::chrono::steady_clock::duration(200ms).count();
  };
  auto r = download_file(w.job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(r.error().to_string(), "Download timed out: no data arrived for 200 ms");
  // The head had arrived before the pause, so the status is reported although the download fails.
  EXPECT_EQ(w.statuses, (std::vector<std::optional<std::uint16_t>>{200}));
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(Download, AReplyThatNeverComesTimesOutToo) {
  FakeDownloadHost host;
  FakeDownloadHost::File f;
  f.body = "x";
  f.held = true;
  host.serve("/late.bin", f);
  TempDir dir;
  Watched w(host.url("/late.bin"), dir / "l.bin");
  w.job.idle_timeout = 150ms;
  // Here the default clock runs, as no byte has to arrive before the limit may end the download.
  auto r = download_file(w.job);
  host.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::TimedOut);
  // The response callback is called once even without a reply, with no status.
  EXPECT_EQ(w.statuses, (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
}

TEST(Download, NoServerFailsAsNotSent) {
  TempDir dir;
  Watched w(testing::unused_base_url() + "/f.bin", dir / "f.bin");
  auto r = download_file(w.job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Send);
  // Only the prefix is compared, because the rest of the message comes from below and may differ
  // between systems.
  EXPECT_TRUE(r.error().to_string().starts_with("Download failed: ")) << r.error().to_string();
  EXPECT_EQ(w.statuses, (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
}

TEST(Download, ChecksPinnedSizeDigestAndTheCallersTestBeforeTheRename) {
  FakeDownloadHost host;
  const std::string body = pattern(5000);
  host.serve_bytes("/p.bin", body);
  Sha256 h;
  h.update(body);
  const std::string digest = h.hex_digest();

  struct Case {
    const char* what;
    std::optional<std::uint64_t> size;
    std::optional<std::string> sha;
    bool passes_check;
    bool ok;
  };
  // Each failing row spoils one condition, so a rejection points to the check that made it. The
  // last row pins nothing and leaves the decision to the callback.
  const Case cases[] = {
      {"all pinned and right", 5000, digest, true, true},
      {"wrong size", 4999, digest, true, false},
      {"wrong digest", 5000, std::string(64, '0'), true, false},
      {"refused by the caller's test", std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Watched w(host.url("/p.bin"), dir / "p.bin");
    w.job.expected_size = c.size;
    w.job.expected_sha256 = c.sha;
    // The callback sees the complete part file under its default name, the destination plus
    // ".part", before it takes the final name. Its expectations count only when it is called; a
    // wrong size or digest may end the job earlier.
    w.job.check = [&](const fs::path& part) -> std::expected<void, std::string> {
      EXPECT_EQ(part, dir / "p.bin.part");
      EXPECT_EQ(fs::file_size(part), 5000u);
      if (!c.passes_check) return std::unexpected(std::string("not a model file"));
      return {};
    };
    auto r = download_file(w.job);
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"p.bin"});
    } else {
      EXPECT_EQ(r.error().kind, Error::Kind::Rejected);
      EXPECT_TRUE(files_in(dir.path()).empty());
    }
  }
  TempDir dir;
  Watched w(host.url("/p.bin"), dir / "p.bin");
  w.job.check = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("not a model file"));
  };
  EXPECT_EQ(download_file(w.job).error().to_string(), "Downloaded file rejected: not a model file");
}

TEST(Download, WritesTheNamedPartFileAndOverwritesAnOldOne) {
  FakeDownloadHost host;
  FakeDownloadHost::File f;
  f.body = "new bytes";
  f.held = true;
  host.serve("/n.bin", f);
  TempDir dir;
  // The old part file is longer than the new body (100 bytes against 9). If it were written over
  // without being truncated, 91 old bytes would end up in the result.
  testing::write_text(dir / "n.bin.partial", std::string(100, 'x'));
  Watched w(host.url("/n.bin"), dir / "n.bin");
  w.job.part_file = dir / "n.bin.partial";
  auto running = std::async(std::launch::async, [&] { return download_file(w.job); });
  ASSERT_TRUE(host.wait_for_requests("/n.bin", 1));
  host.release();
  ASSERT_TRUE(running.get());
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"n.bin"});
  EXPECT_EQ(testing::read_text(dir / "n.bin"), "new bytes");
}

TEST(Download, ASecondDownloadOfOnePartFileIsRefusedWhileTheFirstRuns) {
  FakeDownloadHost host;
  FakeDownloadHost::File f;
  f.body = "whole";
  f.held = true;
  host.serve("/one.bin", f);
  TempDir dir;
  Watched first(host.url("/one.bin"), dir / "one.bin");
  Watched second(host.url("/one.bin"), dir / "one.bin");
  auto running = std::async(std::launch::async, [&] { return download_file(first.job); });
  // The second download starts only after the first one's request has reached the host, so the
  // first is sure to be running and to hold the part file.
  ASSERT_TRUE(host.wait_for_requests("/one.bin", 1));
  auto refused = download_file(second.job);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Busy);
  host.release();
  ASSERT_TRUE(running.get());
  // A single request shows that the second job was refused before it contacted the host.
  EXPECT_EQ(host.count("/one.bin"), 1u);
  // Once the first has ended, the file may be fetched again.
  EXPECT_TRUE(download_file(second.job));
}

TEST(DownloadClaim, HoldsOnePathOnceWhateverItsSpelling) {
  TempDir dir;
  // The test itself creates none of these folders or files, so the spellings have to be recognised
  // as one path without its help.
  auto a = Claim::take(dir / "models" / "ggml-base.bin");
  ASSERT_TRUE(a);
  EXPECT_FALSE(Claim::take(dir / "models" / "." / "ggml-base.bin"));
  EXPECT_FALSE(Claim::take(dir / "other" / ".." / "models" / "ggml-base.bin"));
  EXPECT_TRUE(Claim::take(dir / "models" / "ggml-small.bin"));
  Claim moved = std::move(*a);
  // Destroys the moved-from claim. That must not free the path, which now belongs to moved; the
  // next line checks it.
  a.reset();
  EXPECT_FALSE(Claim::take(dir / "models" / "ggml-base.bin"));
  { Claim gone = std::move(moved); }
  EXPECT_TRUE(Claim::take(dir / "models" / "ggml-base.bin"));
}

}  // namespace
}  // namespace kivo::download
