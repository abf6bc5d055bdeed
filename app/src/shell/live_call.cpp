#include "shell/live_call.h"

#include "commands/live.h"
#include "live/engine.h"
#include "live/session.h"

namespace kivo::shell {

namespace {

class PhraseSink final : public LiveCallStarter::Sink {
 public:
  explicit PhraseSink(live::LiveSink sink) : sink(std::move(sink)) {}
  live::LiveSink sink;
};

class InstalledLiveCall final : public LiveCallStarter {
 public:
  std::optional<EngineCommand> engine_command(const AppConfig& config, std::shared_ptr<AppHandle> app) override {
    auto command = commands::live_engine_command_for_config(config, app.get());
    if (!command) return std::nullopt;
    return EngineCommand{command->program, command->args};
  }
  SinkPtr transcript_event_sink(std::shared_ptr<AppHandle> app) override {
    return std::make_shared<PhraseSink>(live::emit_live_transcript(std::move(app)));
  }
  std::expected<FeedPtr, std::string> start_live_feed(const std::filesystem::path&, const std::string&) override {
    return std::unexpected("the live feed is not available in this build");
  }
  void set_live_feed_sharing(const FeedPtr&, bool) override {}
  SinkPtr live_feed_sink(const FeedPtr&) override { return nullptr; }
  SinkPtr start_live_steering(const std::filesystem::path&, std::optional<std::string>, SteerEmitter) override {
    return nullptr;
  }
  std::expected<std::unique_ptr<live::LiveSessionHandle>, std::string> start_live_session(
      const std::filesystem::path& folder, const EngineCommand& command, bool speakers, std::vector<SinkPtr> sinks,
      FeedPtr) override {
    std::vector<live::LiveSink> phrase_sinks;
    for (const auto& sink : sinks) {
      if (auto* phrases = dynamic_cast<PhraseSink*>(sink.get()); phrases && phrases->sink) {
        phrase_sinks.push_back(phrases->sink);
      }
    }
    return live::start_live_session(folder, live::LiveEngineCommand{command.program, command.args}, speakers,
                                    std::move(phrase_sinks), nullptr);
  }
};

}  // namespace

std::shared_ptr<LiveCallStarter> live_call_starter() { return std::make_shared<InstalledLiveCall>(); }

std::expected<std::size_t, std::string> save_live_call_transcript(const std::filesystem::path& folder) {
  auto saved = live::save_live_transcript(folder);
  if (!saved) return std::unexpected(saved.error());
  return static_cast<std::size_t>(*saved);
}

}  // namespace kivo::shell
