#pragma once
// The recorder's "recording started" callback: from the settings it decides whether a new
// recording gets live work, opens the live feed and live suggestions when asked, starts the live
// engine session and hands the recorder its handle (or nothing). A failure here never fails the
// recording: it goes on without live work.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "app_handle.h"
#include "live/session.h"
#include "live/session_handle.h"
#include "live/shared.h"
#include "recorder.h"
#include "shell/setup.h"
#include "util/json.h"

namespace kivo::shell {

// The pieces of one live call, supplied by the live modules. The callback runs on the thread
// that starts the recording while the recorder holds its state lock: no member may call the
// recorder.
class LiveCallStarter {
 public:
  struct EngineCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  // A receiver of live phrases; the live session calls its sinks in the order given, each with
  // every phrase.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void take(const live::LiveSegment& segment) = 0;
  };
  // The live feed for other applications; releasing the last reference writes its end record.
  class Feed {
   public:
    virtual ~Feed() = default;
    // Records a change of Share in the feed.
    virtual void set_sharing(bool on) = 0;
    // The sink that hands the feed its phrases.
    virtual std::shared_ptr<Sink> sink() = 0;
    // What the live commands reach of the feed while the call runs.
    virtual std::shared_ptr<live::LiveSessionShared> shared() = 0;
  };
  using SinkPtr = std::shared_ptr<Sink>;
  using FeedPtr = std::shared_ptr<Feed>;
  // Sends one live suggestion (its JSON form) to the pages; shared by the suggestion thread.
  using SteerEmitter = std::shared_ptr<const std::function<void(const json::Ordered& record)>>;

  virtual ~LiveCallStarter() = default;
  // None when live transcription is off, its models are incomplete or the engine is missing.
  virtual std::optional<EngineCommand> engine_command(const AppConfig& config, std::shared_ptr<AppHandle> app) = 0;
  // The sink that sends each phrase to the pages as "live-transcript".
  virtual SinkPtr transcript_event_sink(std::shared_ptr<AppHandle> app) = 0;
  virtual std::expected<FeedPtr, std::string> start_live_feed(const std::filesystem::path& storage_dir,
                                                              const std::string& recording_name) = 0;
  // Never fails: without a language model the returned sink does nothing.
  virtual SinkPtr start_live_steering(const std::filesystem::path& folder, std::optional<std::string> ai_model,
                                      SteerEmitter emitter) = 0;
  virtual std::expected<std::unique_ptr<live::LiveSessionHandle>, std::string> start_live_session(
      const std::filesystem::path& folder, const EngineCommand& command, bool speakers, std::vector<SinkPtr> sinks,
      FeedPtr feed) = 0;
};

// Sends "live-steer" with the record to every window; a failed emission is ignored.
LiveCallStarter::SteerEmitter emit_live_steer(std::shared_ptr<AppHandle> app);

// The callback for one recording folder; `ctx.state` finds the shared state (none: no live work).
std::unique_ptr<live::LiveSessionHandle> on_recording_started(const ThreadContext& ctx, LiveCallStarter& starter,
                                                              const std::filesystem::path& folder);

// What the setup sequence installs on the recorder.
std::function<OnRecordingStarted(ThreadContext)> on_recording_started_slot(std::shared_ptr<LiveCallStarter> starter);

}  // namespace kivo::shell
