#pragma once
// Live suggestions: while a call is transcribed live, the local language model is asked for an
// outline of an answer when the other side asks a question, and from time to time for a point
// to raise. The sink watches the phrases on the engine output reader and never waits: it hands
// a request over only while the thread "live-steering" is idle. Each suggestion is appended to
// live-steer.jsonl in the recording folder and sent to the pages.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ollama.h"
#include "build_settings.h"
#include "live/session.h"
#include "util/json.h"

namespace kivo::live {

inline constexpr const char* kLiveSteerFile = "live-steer.jsonl";
inline constexpr const char* kLiveSteerEvent = "live-steer";
inline constexpr const char* kSteeringPurpose = "Live steering suggestion (localhost)";
inline constexpr double kSteerWindowSeconds = 120.0;
inline constexpr double kSteerPeriodSeconds = 40.0;
inline constexpr std::size_t kSteerContextBytes = 4000;
inline constexpr std::size_t kSteerMaxLines = 4;
inline constexpr std::size_t kSteerMaxChars = 600;

struct SteerRequest {
  std::vector<std::pair<std::string, std::string>> context;  // (label, text), oldest first
  std::string trigger;                                       // "question" or "periodic"
  double at = 0.0;                                           // the triggering final's time, recording seconds
  bool operator==(const SteerRequest&) const = default;
};

struct SteerRecord {
  std::string dir_name;
  double at = 0.0;
  std::string trigger;
  std::string text;
  bool operator==(const SteerRecord&) const = default;
};

// {dir_name, at, trigger, text} in that order.
json::Ordered steer_record_json(const SteerRecord& record);

// The sink's end of the hand-over to the suggestion thread.
class SteerSender {
 public:
  virtual ~SteerSender() = default;
  // Never waits: true when the request was taken.
  virtual bool offer(SteerRequest&& request) = 0;
  // The sink is gone; the thread ends once it is idle.
  virtual void close() = 0;
};

// A channel without room: an offer is taken only while the receiver waits in `receive`, so the
// sender never waits and a busy receiver drops what it is offered.
class SteerChannel final : public SteerSender {
 public:
  bool offer(SteerRequest&& request) override;
  void close() override;
  // The next request; none once the sender has closed.
  std::optional<SteerRequest> receive();
  // The receiving thread has ended; also what a test waits for.
  void receiver_done();
  bool receiver_waiting() const;
  bool wait_receiver_done(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<SteerRequest> slot_;
  bool waiting_ = false;
  bool closed_ = false;
  bool done_ = false;
};

// The sink's state; used from the output reader thread only.
struct SteeringSink {
  explicit SteeringSink(std::shared_ptr<SteerSender> sender) : sender(std::move(sender)) {}
  // Closes the channel without waiting; a suggestion being made is still written and sent.
  ~SteeringSink();
  SteeringSink(const SteeringSink&) = delete;
  SteeringSink& operator=(const SteeringSink&) = delete;

  std::shared_ptr<SteerSender> sender;
  std::deque<LiveSegment> window;  // finals of the last 120 s, oldest first
  std::uint64_t finals = 0;        // since the last request taken
  double last_at = -std::numeric_limits<double>::infinity();
  bool question_pending = false;
};

// One phrase into the sink: decides whether to offer a request and offers it.
void steering_tick(SteeringSink& sink, const LiveSegment& segment);
LiveSink steering_live_sink(std::shared_ptr<SteeringSink> sink);

std::string steering_prompt(const std::vector<std::pair<std::string, std::string>>& context);
// The model's reply as at most four "- " lines of at most 600 characters; none for "NONE" or
// nothing usable.
std::optional<std::string> parse_steering_reply(std::string_view reply);
// Appends one line; a failure is logged and changes nothing else.
void append_steer_record(const std::filesystem::path& file, const SteerRecord& record);

using SteerEmitter = std::shared_ptr<const std::function<void(const SteerRecord&)>>;

// Where the local model server is and how long a suggestion may take; tests shorten them.
struct SteeringOptions {
  std::string ollama_base_url = build_settings::kOllamaBaseUrl;
  std::chrono::milliseconds generate_limit{30000};
};

// The chosen model's generations over the local language-model client.
class SteeringGenerator {
 public:
  SteeringGenerator(ai::OllamaClient client, std::string model, std::chrono::milliseconds limit)
      : client_(std::move(client)), model_(std::move(model)), limit_(limit) {}
  const std::string& model() const { return model_; }
  // The reply's text, or the client's error text.
  std::expected<std::string, std::string> operator()(std::string_view prompt);

 private:
  ai::OllamaClient client_;
  std::string model_;
  std::chrono::milliseconds limit_;
};

// The configured model, or the client's choice, when the server answers; else none.
std::optional<std::string> steering_model_if_available(ai::OllamaClient& client,
                                                       const std::optional<std::string>& configured);
std::optional<SteeringGenerator> connect_steering_model(const std::optional<std::string>& ai_model,
                                                        const SteeringOptions& options = {});

// Body of "live-steering": chooses the model once, then serves requests until the sink is gone.
void live_steering_loop(std::shared_ptr<SteerChannel> channel, std::string dir_name, std::filesystem::path file,
                        std::optional<std::string> ai_model, SteerEmitter emitter, SteeringOptions options);

// Starts the thread for a recording folder; never fails (a thread that cannot start is logged and
// the sink's offers are never taken).
std::shared_ptr<SteeringSink> start_live_steering(const std::filesystem::path& folder,
                                                  std::optional<std::string> ai_model, SteerEmitter emitter,
                                                  SteeringOptions options = {});

}  // namespace kivo::live
