#pragma once
// The live feed: a call's live text offered to the user's other programs through one file,
// live-current.jsonl in the storage folder. Each call with live transcription empties it and
// writes a start record; then a record for every Share change, every final phrase while Share
// is on, every Ask, and at the end of the call an end record. One compact JSON object a line,
// keys in byte order, every line flushed at once. Only the newest feed of the process writes.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "live/session.h"
#include "live/shared.h"

namespace kivo::live {

inline constexpr const char* kLiveFeedFile = "live-current.jsonl";
inline constexpr const char* kShareOnPurpose = "Live text shared with other apps on this computer (Share on)";
inline constexpr const char* kAskPurpose = "Live text offered to other apps on this computer (Ask)";
// Finals kept for an Ask, and how far back from the newest one an Ask looks.
inline constexpr double kFeedWindowSeconds = 300.0;
inline constexpr double kAskRecentSeconds = 45.0;
inline constexpr std::size_t kAskMinPhrases = 3;

class LiveFeed final : public LiveSessionShared {
 public:
  LiveFeed(std::filesystem::path path, std::string dir_name, std::uint64_t feed_no, std::FILE* writer);
  // The end record, then the file is closed: on whichever thread lets the feed go last.
  ~LiveFeed() override;
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& dir_name() const { return dir_name_; }
  std::uint64_t feed_no() const { return feed_no_; }
  // Asks so far, failed ones included.
  std::uint64_t ask_count() const;

  bool is_sharing() const override;
  void set_sharing(bool on) override;
  std::expected<AskResult, std::string> ask() override;

 private:
  friend std::expected<std::shared_ptr<LiveFeed>, std::string> start_live_feed(const std::filesystem::path&,
                                                                               const std::string&);
  friend void set_live_feed_sharing(LiveFeed&, bool);
  friend bool live_feed_is_sharing(const LiveFeed&);
  friend std::expected<AskResult, std::string> live_feed_ask(LiveFeed&);
  friend void on_final_segment(LiveFeed&, const LiveSegment&);

  // With mutex_ held. False when a newer feed owns the file or this one's writer is gone.
  bool write_live_feed_line(const nlohmann::json& value);
  void end_live_feed();

  const std::filesystem::path path_;
  const std::string dir_name_;
  const std::uint64_t feed_no_;

  mutable std::mutex mutex_;
  std::deque<LiveSegment> window_;  // finals of the last 300 s, oldest first
  std::FILE* writer_ = nullptr;     // none after a write failure
  std::uint64_t asks_ = 0;
  bool sharing_ = false;
  std::string line_;
};

// Empties (creating, owner-only) live-current.jsonl in the storage folder, makes this feed the
// one that writes it, and writes the start record. Error: "create {path}: {error}".
std::expected<std::shared_ptr<LiveFeed>, std::string> start_live_feed(const std::filesystem::path& storage_dir,
                                                                      const std::string& dir_name);
// A change writes a sharing record; switching on is entered in the network log, written or not.
void set_live_feed_sharing(LiveFeed& feed, bool on);
bool live_feed_is_sharing(const LiveFeed& feed);
// Offers the recent finals (those of the last 45 s before the newest, at least three) with the
// other side's last question. Errors: "Nothing has been said yet", "Could not write {path}".
std::expected<AskResult, std::string> live_feed_ask(LiveFeed& feed);
// The sink: keeps finals for Ask and writes them while Share is on; partials are ignored.
void on_final_segment(LiveFeed& feed, const LiveSegment& segment);
LiveSink live_feed_sink(std::shared_ptr<LiveFeed> feed);

// The current time as the records carry it: UTC, whole seconds, "Z".
std::string feed_timestamp();

}  // namespace kivo::live
