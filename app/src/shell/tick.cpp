/*
 * Turns the state of the current recorder into "recording-tick" events, one pass after each sleep.
 * The loop looks the recorder up afresh on every pass, wraps it in an adapter that forwards the
 * reads, and hands that to the single pass, which sends nothing unless a recording runs. Adapter
 * and loop share ownership of the recorder, so it outlives a state that lets go of it between
 * passes.
 */
#include "shell/tick.h"

#include <thread>

namespace kivo::shell {

namespace {

// Nothing is cached, so the values of one tick may come from slightly different moments. The
// recorder must not be null: every read goes straight through the pointer.
class RecorderTickSource final : public TickSource {
 public:
  explicit RecorderTickSource(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  RecorderState state() const override { return r_->recorder_state(); }
  double elapsed_seconds() const override { return r_->recording_elapsed_seconds(); }
  bool paused() const override { return r_->paused(); }
  bool has_video() const override { return r_->has_video(); }
  std::optional<std::string> detected_app() const override { return r_->current_detected_app(); }
  std::optional<std::string> saving_error() const override { return r_->saving_error(); }
  std::optional<SavingNews> saving_news() const override { return r_->saving_news(); }
  bool live() const override { return r_->live_engine_running(); }

 private:
  std::shared_ptr<Recorder> r_;
};

}  // namespace

std::unique_ptr<TickSource> recorder_tick_source(std::shared_ptr<Recorder> recorder) {
  return std::make_unique<RecorderTickSource>(std::move(recorder));
}

json::Ordered recording_tick_payload(const std::optional<std::string>& detected_app, double elapsed, bool has_video,
                                     bool paused, const std::optional<std::string>& saving_error, bool live,
                                     bool saving_calm) {
  json::Ordered p = json::Ordered::object();
  p["detected_app"] = json::optional_string(detected_app);
  p["elapsed_seconds"] = json::float_value(elapsed);
  p["has_video"] = has_video;
  p["is_paused"] = paused;
  p["live"] = live;
  // Calm without an error text is sent as false, so the pair cannot contradict itself.
  p["saving_calm"] = saving_error && saving_calm;
  p["saving_error"] = json::optional_string(saving_error);
  return p;
}

Sleeper one_second_sleeper() {
  return [] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return true;
  };
}

bool recording_tick_once(const TickSource* source, EventSink& events) {
  if (!source || source->state() != RecorderState::Recording) return false;
  const double elapsed = source->elapsed_seconds();
  const bool paused = source->paused();
  const bool video = source->has_video();
  auto app = source->detected_app();
  auto saving = source->saving_news();
  const bool live = source->live();
  // Text and calm flag come from the single saving_news() read above; separate reads could pair an
  // old text with a new flag.
  events.emit("recording-tick",
              recording_tick_payload(app, elapsed, video, paused, saving ? std::optional(saving->text) : std::nullopt,
                                     live, saving && saving->calm));
  return true;
}

void recording_tick_loop(ThreadContext ctx, Sleeper sleep) {
  std::shared_ptr<Recorder> seen;
  std::unique_ptr<TickSource> source;
  while (sleep()) {
    auto state = ctx.state ? ctx.state() : nullptr;
    // Skipping a pass leads back to sleep(), so a missing state or recorder is asked for again
    // without spinning.
    if (!state || !state->recorder || !ctx.app) continue;
    // Holding the old recorder in `seen` keeps its address from being reused, so a different
    // pointer reliably means another recorder.
    if (state->recorder != seen) {
      seen = state->recorder;
      source = recorder_tick_source(seen);
    }
    recording_tick_once(source.get(), *ctx.app);
  }
}

}  // namespace kivo::shell
