/*
 * Adapts the transcription queue, the speaker-turn source, the recovery and the update check to
 * the interfaces their callers hold, and builds the body of the meeting monitor's thread. The
 * adapter classes sit in unnamed namespaces and are reached through the factory functions, which
 * answer null instead of an adapter when the queue or turn source is null. Both queue adapters
 * send a folder through one check-and-enqueue helper that holds the queue's own lock.
 */
#include "shell/services.h"

#include "commands/recording.h"
#include "detection/monitor.h"
#include "update.h"

namespace kivo::shell {

namespace {

// False means that no engine resolved and nothing was queued, so the folder is still the caller's
// to deal with.
bool enqueue_when_ready(transcription::TranscriptionQueue& queue, const std::filesystem::path& folder,
                        const std::shared_ptr<AppHandle>& app) {
  // Held until return, across both the check and the enqueue: refresh_settings takes the same
  // lock, so it cannot swap the engine settings between the two.
  auto lock = queue.lock();
  if (!transcription::resolve_transcription_engine(queue)) return false;
  transcription::enqueue_transcription_dir(queue, folder, app);
  return true;
}

// Dereferences its queue without a test, so it must be built on a non-null one; queue_port sees to
// that.
class QueuePort final : public commands::TranscriptionQueuePort {
 public:
  explicit QueuePort(std::shared_ptr<transcription::TranscriptionQueue> queue) : queue_(std::move(queue)) {}
  void refresh_settings(const commands::QueueSettings& settings) override {
    // One lock spans the read, the change and the write back; otherwise an update made in between
    // under the lock would be overwritten by this older copy.
    auto lock = queue_->lock();
    // The models folder is fixed for the run; only the four copies change.
    transcription::QueueSettings next = queue_->settings();
    next.whisper_model = settings.whisper_model;
    next.whisper_language = settings.whisper_language;
    next.transcription_engine = settings.transcription_engine;
    next.speech_locale = settings.speech_locale;
    queue_->update_settings(std::move(next));
  }
  bool enqueue_if_engine_ready(const std::filesystem::path& folder, const std::shared_ptr<AppHandle>& app) override {
    return enqueue_when_ready(*queue_, folder, app);
  }

 private:
  std::shared_ptr<transcription::TranscriptionQueue> queue_;
};

class RecoveryPort final : public RecoveryQueue {
 public:
  explicit RecoveryPort(std::shared_ptr<transcription::TranscriptionQueue> queue) : queue_(std::move(queue)) {}
  bool enqueue_if_engine_ready(const std::filesystem::path& folder, const std::shared_ptr<AppHandle>& app) override {
    return enqueue_when_ready(*queue_, folder, app);
  }

 private:
  std::shared_ptr<transcription::TranscriptionQueue> queue_;
};

class TurnsLabeller final : public transcription::SpeakerLabeller {
 public:
  explicit TurnsLabeller(std::shared_ptr<diarisation::SpeakerTurnSource> turns) : turns_(std::move(turns)) {}
  // The source finds the downloaded models itself, in the folder the download writes to.
  std::expected<transcription::SpeakerReport, std::string> label(
      std::vector<transcription::TranscriptSegment>& segments, const std::filesystem::path& system_wav,
      const std::optional<std::filesystem::path>&) override {
    auto result = turns_->diarise(system_wav, std::nullopt);
    // Returning before apply_speaker_turns leaves the transcript segments as they came in when
    // diarisation fails.
    if (!result) return std::unexpected(result.error().to_string());
    diarisation::apply_speaker_turns(segments, *result);
    // The second number counts the diarisation result's segments, not the transcript's: 2 speakers
    // over 9 diarised segments give {2, 9}, however many transcript segments were labelled.
    return transcription::SpeakerReport{static_cast<std::size_t>(result->num_speakers), result->segments.size()};
  }

 private:
  std::shared_ptr<diarisation::SpeakerTurnSource> turns_;
};

class BuildUpdateCheck final : public commands::UpdateCheck {
 public:
  std::expected<std::optional<json::Ordered>, std::string> check_for_update(bool force) override {
    return update::check_for_update_json(force);
  }
};

}  // namespace

// Null stays null so that a caller can test the port itself; a wrapper around a null queue would
// pass that test and break at its first call.
std::shared_ptr<commands::TranscriptionQueuePort> queue_port(std::shared_ptr<transcription::TranscriptionQueue> queue) {
  if (!queue) return nullptr;
  return std::make_shared<QueuePort>(std::move(queue));
}

std::shared_ptr<RecoveryQueue> recovery_queue(std::shared_ptr<transcription::TranscriptionQueue> queue) {
  if (!queue) return nullptr;
  return std::make_shared<RecoveryPort>(std::move(queue));
}

std::shared_ptr<transcription::SpeakerLabeller> speaker_labeller(
    std::shared_ptr<diarisation::SpeakerTurnSource> turns) {
  if (!turns) return nullptr;
  return std::make_shared<TurnsLabeller>(std::move(turns));
}

namespace {

class SweepRetry final : public commands::RecoveryRetry {
 public:
  explicit SweepRetry(RecoveryEnv env) : env_(std::move(env)) {}
  std::expected<void, std::string> finish_part_again(const std::shared_ptr<AppState>& state,
                                                     const std::shared_ptr<AppHandle>& app,
                                                     const std::filesystem::path& folder, FinishPart part) override {
    // The shell:: qualifier is needed: the bare name would find this four-argument member instead
    // of the free function that also takes the environment.
    return shell::finish_part_again(state, app, env_, folder, part);
  }

 private:
  RecoveryEnv env_;
};

}  // namespace

std::shared_ptr<commands::RecoveryRetry> recovery_retry(RecoveryEnv env) {
  return std::make_shared<SweepRetry>(std::move(env));
}

std::shared_ptr<commands::UpdateCheck> update_check() { return std::make_shared<BuildUpdateCheck>(); }

ThreadBody meeting_monitor_body(detection::DetectionSources sources) {
  // The sources are kept inside the body, which therefore does not depend on the caller's copy.
  // The environment and the MeetingMonitor are built afresh at each run, on the thread that runs
  // the body.
  return [sources = std::move(sources)](ThreadContext ctx) {
    detection::MonitorEnvironment env;
    env.settings = detection::app_state_settings(ctx.state);
    env.recorder =
        detection::app_state_recorder(ctx.state, [ctx]() -> std::expected<std::filesystem::path, std::string> {
          // The state is looked up when a stop is asked for, not when the thread starts; the
          // closure keeps its own copy of ctx for this.
          auto stopped = commands::stop_recording_core(ctx.state(), ctx.app);
          if (!stopped) return std::unexpected(stopped.error().to_string());
          return stopped->folder;
        });
    env.scanner = detection::make_meeting_scanner(sources);
    env.processes = sources.processes;
    env.microphone = sources.microphone;
    env.app = ctx.app;
    env.bring_main_forward = ctx.bring_main_forward;
    env.now = [] { return detection::MonitorClock::now(); };
    env.sleep = detection::monitor_interval_sleeper();
    detection::meeting_monitor_loop(env, std::make_shared<detection::MeetingMonitor>());
  };
}

}  // namespace kivo::shell
