/*
 * Builds the live work of a new recording step by step from one copy of the settings. The engine
 * command comes first, since without it nothing else is opened. The receivers of phrases are then
 * gathered in order (pages, feed, suggestions) and handed with the feed to the session, whose
 * handle goes back to the recorder. A feed that fails to open is only logged, while a missing
 * state, command or session ends in a null handle.
 */
#include "shell/recording_started.h"

#include "util/log.h"
#include "util/text.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib"); }

}  // namespace

LiveCallStarter::SteerEmitter emit_live_steer(std::shared_ptr<AppHandle> app) {
  // The function shares ownership of `app`, so it can still be called after on_recording_started
  // has returned.
  return std::make_shared<const std::function<void(const json::Ordered&)>>(
      [app = std::move(app)](const json::Ordered& record) {
        if (!app) return;
        try {
          app->emit("live-steer", record);
        } catch (...) {
          // A page that cannot be reached changes nothing about the call.
        }
      });
}

std::unique_ptr<live::LiveSessionHandle> on_recording_started(const ThreadContext& ctx, LiveCallStarter& starter,
                                                              const fs::path& folder) {
  // Both an unset function and a null state mean no live work.
  auto state = ctx.state ? ctx.state() : nullptr;
  if (!state) return nullptr;
  const AppConfig config = state->settings.copy();
  auto command = starter.engine_command(config, ctx.app);
  if (!command) return nullptr;

  // A path ending in a separator has no filename and gives an empty name.
  const std::string name = folder.has_filename() ? text::to_valid_utf8(folder.filename().native()) : std::string();
  // Released on every way out: a feed that is let go writes its end record.
  std::vector<LiveCallStarter::SinkPtr> sinks;
  sinks.push_back(starter.transcript_event_sink(ctx.app));

  LiveCallStarter::FeedPtr feed;
  if (config.live_feed) {
    auto opened = starter.start_live_feed(config.storage_dir, name);
    if (opened) {
      feed = std::move(*opened);
      // Before the engine starts, so the first phrase is already shared.
      if (config.live_share_default) feed->set_sharing(true);
      sinks.push_back(feed->sink());
    } else {
      // Not fatal: the session starts with a null feed and one sink fewer.
      logger()->warn("Live feed not opened: {}", opened.error());
    }
  }
  if (config.live_steering) {
    sinks.push_back(starter.start_live_steering(folder, config.ai_model, emit_live_steer(ctx.app)));
  }

  auto session = starter.start_live_session(folder, *command, config.live_speakers, std::move(sinks), std::move(feed));
  if (!session) {
    logger()->warn("Live transcription not started: {}", session.error());
    return nullptr;
  }
  logger()->info("Live transcription on ({})", text::to_valid_utf8(command->program.native()));
  return std::move(*session);
}

// Works in two stages: the outer function receives the thread context, and the one it returns
// keeps that context for the folders to come. `starter` is shared by them and must not be null, as
// it is dereferenced unchecked.
std::function<OnRecordingStarted(ThreadContext)> on_recording_started_slot(std::shared_ptr<LiveCallStarter> starter) {
  return [starter = std::move(starter)](ThreadContext ctx) -> OnRecordingStarted {
    return [starter, ctx = std::move(ctx)](const fs::path& folder) -> std::unique_ptr<live::LiveSessionHandle> {
      // The recorder goes on without live work whatever happens here.
      try {
        return on_recording_started(ctx, *starter, folder);
      } catch (const std::exception& e) {
        logger()->warn("Live transcription not started: {}", e.what());
      } catch (...) {
        logger()->warn("Live transcription not started");
      }
      return nullptr;
    };
  };
}

}  // namespace kivo::shell
