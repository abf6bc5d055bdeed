/*
 * Writes one call's live text as JSON lines for other programs to read. start_live_feed opens the
 * file and claims it by number; on_final_segment then fills a time-limited window, from which
 * live_feed_ask picks what to offer. Every record goes through write_live_feed_line, which refuses
 * a feed whose number is no longer current. A feed's mutex_ guards its own state and is taken
 * before g_feed_lock, never while that is held, so the two cannot deadlock.
 */
#include "live/feed.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <compare>
#include <utility>
#include <vector>

#include "network_log.h"
#include "platform/filesystem.h"
#include "util/log.h"
#include "util/time.h"

namespace kivo::live {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::live::feed"); }

constexpr std::size_t kFeedBuffer = 8192;

// Every opening draws a number, failed ones too; the feed whose number is current is the only
// one that writes the file. The lock also serialises every write of every feed.
std::atomic<std::uint64_t> g_feed_counter{1};
std::mutex g_feed_lock;
// Numbers start at 1, so 0 matches no feed.
std::uint64_t g_current_feed = 0;

// A phrase is dated by its end, or by its start when it has none.
double phrase_time(const LiveSegment& s) { return s.end.value_or(s.start); }

nlohmann::json record(std::string_view kind, const std::string& dir_name) {
  nlohmann::json r = nlohmann::json::object();
  r["at"] = feed_timestamp();
  r["dir_name"] = dir_name;
  r["kind"] = kind;
  return r;
}

// Closes without writing what a failed flush still holds.
void discard_and_close(std::FILE* f) {
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::fclose(f);
}

}  // namespace

std::string feed_timestamp() { return time::format_rfc3339(std::chrono::floor<std::chrono::seconds>(time::now_utc())); }

LiveFeed::LiveFeed(fs::path path, std::string dir_name, std::uint64_t feed_no, std::FILE* writer)
    : path_(std::move(path)), dir_name_(std::move(dir_name)), feed_no_(feed_no), writer_(writer) {
  if (writer_) std::setvbuf(writer_, nullptr, _IOFBF, kFeedBuffer);
}

LiveFeed::~LiveFeed() { end_live_feed(); }

std::uint64_t LiveFeed::ask_count() const {
  std::lock_guard g(mutex_);
  return asks_;
}

bool LiveFeed::is_sharing() const { return live_feed_is_sharing(*this); }
void LiveFeed::set_sharing(bool on) { set_live_feed_sharing(*this, on); }
std::expected<AskResult, std::string> LiveFeed::ask() { return live_feed_ask(*this); }

bool LiveFeed::write_live_feed_line(const nlohmann::json& value) {
  std::lock_guard g(g_feed_lock);
  // Checked under the lock that start_live_feed holds while it opens the file and changes the
  // number, so an older feed cannot add a line after a newer one has claimed the file.
  if (g_current_feed != feed_no_ || !writer_) return false;
  line_.clear();
  json::append_compact(line_, value);
  line_ += '\n';
  bool ok = std::fwrite(line_.data(), 1, line_.size(), writer_) == line_.size();
  // The flush comes first in the condition so that it runs even after a short write.
  ok = std::fflush(writer_) == 0 && ok;
  if (!ok) {
    logger()->warn("Could not write the live feed {}", path_.string());
    // With writer_ null, later writes return false and end_live_feed does not close the file
    // twice.
    discard_and_close(std::exchange(writer_, nullptr));
    return false;
  }
  return true;
}

void LiveFeed::end_live_feed() {
  const nlohmann::json end = record("end", dir_name_);
  std::lock_guard g(mutex_);
  // A superseded feed writes no end record here, but still closes its own handle below.
  write_live_feed_line(end);
  if (writer_) std::fclose(std::exchange(writer_, nullptr));
}

std::expected<std::shared_ptr<LiveFeed>, std::string> start_live_feed(const fs::path& storage_dir,
                                                                      const std::string& dir_name) {
  const std::uint64_t feed_no = g_feed_counter.fetch_add(1);
  fs::path path = storage_dir / kLiveFeedFile;
  std::FILE* writer = nullptr;
  {
    std::lock_guard g(g_feed_lock);
    // Call text is for the user's own programs: the file is not readable by other accounts.
    auto opened = platform::open_owner_only_for_writing(path);
    if (!opened) return std::unexpected("create " + path.string() + ": " + opened.error().to_string());
    writer = *opened;
    // Set only once the file is open: if feed 5 fails to open, feed 4 stays current and goes on
    // writing.
    g_current_feed = feed_no;
  }
  auto feed = std::make_shared<LiveFeed>(std::move(path), dir_name, feed_no, writer);
  nlohmann::json start = record("start", dir_name);
  start["sharing"] = false;
  // g_feed_lock is released by now because the write below takes it again, and a std::mutex must
  // not be locked twice by one thread. If a newer feed claims the file in between, the start
  // record is dropped and the feed is still returned.
  std::lock_guard g(feed->mutex_);
  feed->write_live_feed_line(start);
  return feed;
}

void set_live_feed_sharing(LiveFeed& feed, bool on) {
  {
    std::lock_guard g(feed.mutex_);
    // Setting the same state again writes no record and no log entry.
    if (feed.sharing_ == on) return;
    feed.sharing_ = on;
    nlohmann::json r = record("sharing", feed.dir_name_);
    r["on"] = on;
    feed.write_live_feed_line(r);
  }
  if (on) log_network_request(feed.path_.string(), kShareOnPurpose, "WRITE", std::nullopt);
}

bool live_feed_is_sharing(const LiveFeed& feed) {
  std::lock_guard g(feed.mutex_);
  return feed.sharing_;
}

std::expected<AskResult, std::string> live_feed_ask(LiveFeed& feed) {
  AskResult result;
  {
    std::lock_guard g(feed.mutex_);
    // This return comes before the counter moves, so an Ask on an empty window uses up no number.
    if (feed.window_.empty()) return std::unexpected(std::string("Nothing has been said yet"));
    double latest = phrase_time(feed.window_.front());
    // Phrases are kept in order of arrival, so the last one need not have the latest end.
    for (const auto& s : feed.window_) latest = std::max(latest, phrase_time(s));

    std::vector<LiveSegment> offered(feed.window_.begin(), feed.window_.end());
    // strong_order ranks every double, NaN included, which keeps the sort well defined; equal
    // starts stay in order of arrival.
    std::ranges::stable_sort(
        offered, [](const LiveSegment& a, const LiveSegment& b) { return std::strong_order(a.start, b.start) < 0; });
    std::size_t old = 0;
    while (old < offered.size() && latest - phrase_time(offered[old]) > kAskRecentSeconds) ++old;
    // Old phrases go from the front, but three always stay if there are that many. With ends 10,
    // 20, 30, 90 and 100, three are over 45 s old, yet min(3, 5 - 3) drops two and 30, 90 and 100
    // remain. The size test keeps the unsigned subtraction from wrapping.
    const std::size_t drop = offered.size() > kAskMinPhrases ? std::min(old, offered.size() - kAskMinPhrases) : 0;
    offered.erase(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(drop));

    for (const auto& s : offered) {
      if (s.stream == "remote") result.question = s.text;
    }
    // Counted before the write, so a failed write uses up its number: if 3 fails, the next Ask is
    // 4.
    result.n = ++feed.asks_;
    result.phrases = offered.size();

    nlohmann::json r = record("ask", feed.dir_name_);
    nlohmann::json context = nlohmann::json::array();
    for (const auto& s : offered) context.push_back(live_segment_to_value(s));
    r["context"] = std::move(context);
    r["n"] = result.n;
    r["question"] = result.question ? nlohmann::json(*result.question) : nlohmann::json(nullptr);
    if (!feed.write_live_feed_line(r)) return std::unexpected("Could not write " + feed.path_.string());
  }
  log_network_request(feed.path_.string(), kAskPurpose, "WRITE", std::nullopt);
  return result;
}

void on_final_segment(LiveFeed& feed, const LiveSegment& segment) {
  if (segment.kind != "final") return;
  std::lock_guard g(feed.mutex_);
  feed.window_.push_back(segment);
  const double now = phrase_time(segment);
  // A phrase ending at 400 removes a front phrase ending at 99 but keeps one ending at 100. The
  // loop stops at the first phrase young enough, even if an older one stands behind it.
  while (!feed.window_.empty() && now - phrase_time(feed.window_.front()) > kFeedWindowSeconds) {
    feed.window_.pop_front();
  }
  // Phrases heard while Share was off stay unwritten; an Ask may still offer them.
  if (feed.sharing_) feed.write_live_feed_line(live_segment_to_value(segment));
}

// The sink shares ownership, so the feed cannot end while a copy of the sink exists.
LiveSink live_feed_sink(std::shared_ptr<LiveFeed> feed) {
  return [feed = std::move(feed)](const LiveSegment& s) { on_final_segment(*feed, s); };
}

}  // namespace kivo::live
