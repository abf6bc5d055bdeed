/*
 * Adapts the free functions of the live modules to the LiveCallStarter interface. Phrases reach
 * each consumer through a PhraseSink: the sinks for the pages, the feed and the suggestions are
 * made separately, then passed together to start_live_session, which turns them back into plain
 * callbacks. The feed goes to the session twice over, as one of those sinks and as its shared
 * state, and both come from one FeedHolder. Failures of the feed, the session and the transcript
 * come back as error strings.
 */
#include "shell/live_call.h"

#include "commands/live.h"
#include "live/engine.h"
#include "live/feed.h"
#include "live/session.h"
#include "live/steering.h"

namespace kivo::shell {

namespace {

// A sink of the live modules.
class PhraseSink final : public LiveCallStarter::Sink {
 public:
  explicit PhraseSink(live::LiveSink sink) : sink_(std::move(sink)) {}
  void take(const live::LiveSegment& segment) override {
    // An empty callback is legal here: the segment is dropped.
    if (sink_) sink_(segment);
  }

 private:
  live::LiveSink sink_;
};

class FeedHolder final : public LiveCallStarter::Feed {
 public:
  explicit FeedHolder(std::shared_ptr<live::LiveFeed> feed) : feed_(std::move(feed)) {}
  void set_sharing(bool on) override { live::set_live_feed_sharing(*feed_, on); }
  LiveCallStarter::SinkPtr sink() override { return std::make_shared<PhraseSink>(live::live_feed_sink(feed_)); }
  // Hands out the same object that set_sharing switches, not a copy, so the session and the holder
  // act on one feed.
  std::shared_ptr<live::LiveSessionShared> shared() override { return feed_; }

 private:
  std::shared_ptr<live::LiveFeed> feed_;
};

class InstalledLiveCall final : public LiveCallStarter {
 public:
  explicit InstalledLiveCall(live::SteeringOptions steering) : steering_(std::move(steering)) {}
  std::optional<EngineCommand> engine_command(const AppConfig& config, std::shared_ptr<AppHandle> app) override {
    // The module gets a raw pointer; the by-value shared_ptr keeps the app alive until this call
    // returns.
    auto command = commands::live_engine_command_for_config(config, app.get());
    if (!command) return std::nullopt;
    return EngineCommand{command->program, command->args};
  }
  SinkPtr transcript_event_sink(std::shared_ptr<AppHandle> app) override {
    return std::make_shared<PhraseSink>(live::emit_live_transcript(std::move(app)));
  }
  std::expected<FeedPtr, std::string> start_live_feed(const std::filesystem::path& storage_dir,
                                                      const std::string& recording_name) override {
    auto feed = live::start_live_feed(storage_dir, recording_name);
    if (!feed) return std::unexpected(feed.error());
    return std::make_shared<FeedHolder>(std::move(*feed));
  }
  SinkPtr start_live_steering(const std::filesystem::path& folder, std::optional<std::string> ai_model,
                              SteerEmitter emitter) override {
    // The pages take the suggestion's JSON form.
    auto records = std::make_shared<const std::function<void(const live::SteerRecord&)>>(
        [emitter = std::move(emitter)](const live::SteerRecord& r) {
          // Both the pointer and the function it points to may be empty; then the record is
          // dropped before any JSON is built.
          if (emitter && *emitter) (*emitter)(live::steer_record_json(r));
        });
    // The options are passed without a move, so one starter can start suggestions for call after
    // call.
    auto sink = live::start_live_steering(folder, std::move(ai_model), std::move(records), steering_);
    return std::make_shared<PhraseSink>(live::steering_live_sink(std::move(sink)));
  }
  std::expected<std::unique_ptr<live::LiveSessionHandle>, std::string> start_live_session(
      const std::filesystem::path& folder, const EngineCommand& command, bool speakers, std::vector<SinkPtr> sinks,
      FeedPtr feed) override {
    // Every sink of the call, whoever made it, in the order given.
    std::vector<live::LiveSink> phrase_sinks;
    for (auto& sink : sinks) {
      if (!sink) continue;
      // The lambda holds a share of the sink, which therefore lives as long as the session keeps
      // the callback, even after the caller lets go.
      phrase_sinks.push_back([sink = std::move(sink)](const live::LiveSegment& segment) { sink->take(segment); });
    }
    // Without a feed the session still starts, with a null shared state.
    return live::start_live_session(folder, live::LiveEngineCommand{command.program, command.args}, speakers,
                                    std::move(phrase_sinks), feed ? feed->shared() : nullptr);
  }

 private:
  live::SteeringOptions steering_;
};

}  // namespace

std::shared_ptr<LiveCallStarter> live_call_starter(live::SteeringOptions steering) {
  return std::make_shared<InstalledLiveCall>(std::move(steering));
}

std::expected<std::size_t, std::string> save_live_call_transcript(const std::filesystem::path& folder) {
  auto saved = live::save_live_transcript(folder);
  if (!saved) return std::unexpected(saved.error());
  return static_cast<std::size_t>(*saved);
}

}  // namespace kivo::shell
