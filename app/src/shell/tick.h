#pragma once
// The recording tick: once a second while a recording runs, "recording-tick" to every window.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events.h"
#include "recorder.h"
#include "shell/setup.h"
#include "util/json.h"

namespace kivo::shell {

// What the tick reads of the recorder, each read on its own.
class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual RecorderState state() const = 0;
  virtual double elapsed_seconds() const = 0;
  virtual bool paused() const = 0;
  virtual bool has_video() const = 0;
  virtual std::optional<std::string> detected_app() const = 0;
  // What has stopped being saved, and why; none while everything is.
  virtual std::optional<std::string> saving_error() const { return std::nullopt; }
  // The same with whether it is good news only, read at one moment.
  virtual std::optional<SavingNews> saving_news() const {
    auto text = saving_error();
    if (!text) return std::nullopt;
    return SavingNews{std::move(*text), false};
  }
  // Whether live text can come for this recording: its live engine was started and still runs.
  virtual bool live() const { return false; }
};

// The source of the one recorder.
std::unique_ptr<TickSource> recorder_tick_source(std::shared_ptr<Recorder> recorder);

// {"detected_app", "elapsed_seconds", "has_video", "is_paused", "live", "saving_calm", "saving_error"}: keys in
// byte order. "elapsed_seconds" is the length the recording will have (pauses are kept as
// silence), the same clock the stop stores as its duration. "live" tells whether live text can
// come for this recording: it turns false when the live engine dies during the call. "saving_error" is null while
// everything is saved, else the text of what stopped, so the pages can say so as soon as it happens;
// "saving_calm" is true when that text is good news only (a track recorded again), to be shown calmly.
json::Ordered recording_tick_payload(const std::optional<std::string>& detected_app, double elapsed, bool has_video,
                                     bool paused, const std::optional<std::string>& saving_error = std::nullopt,
                                     bool live = false, bool saving_calm = false);

// Sleeps one period; false ends the loop (only tests stop it).
using Sleeper = std::function<bool()>;
Sleeper one_second_sleeper();

// One pass after a sleep: sends a tick when `source` is recording. True when one was sent.
bool recording_tick_once(const TickSource* source, EventSink& events);

// Forever (until the sleeper says stop): sleep, find the state, tick while recording.
void recording_tick_loop(ThreadContext ctx, Sleeper sleep);

}  // namespace kivo::shell
