#pragma once
// The start-up recovery: once per start, shortly after the setup sequence, it finishes what a
// quit, a crash or a failed stop left undone, whatever became of the transcript: WAV work files
// that never became M4A are encoded (with the missing duration filled in) and a video left in
// its work file is made playable. What fails is tried again at the next start and given up only
// when it failed on the same files at several starts; its reason is stored for the pages. Every
// recording with audio but no transcript is queued again.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app.h"
#include "app_handle.h"
#include "audio/ffmpeg.h"
#include "shell/setup.h"
#include "storage/finalising.h"

namespace kivo::shell {

// What the recovery asks of the transcription queue; the queue satisfies it.
class RecoveryQueue {
 public:
  virtual ~RecoveryQueue() = default;
  // Holding the queue's lock: when a transcription engine is ready, queues the folder (the queue
  // tells the pages "queued" and starts its worker) and answers true; otherwise false.
  virtual bool enqueue_if_engine_ready(const std::filesystem::path& folder, const std::shared_ptr<AppHandle>& app) = 0;
};

inline constexpr std::chrono::milliseconds kRecoveryDelay{2000};

struct RecoveryEnv {
  audio::FfmpegEnv ffmpeg;
  // The transcription queue of the state; empty or null: no engine can be had.
  std::function<std::shared_ptr<RecoveryQueue>(AppState&)> queue;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
  // Marked with each folder while it is finished; the process's own when empty.
  std::shared_ptr<FinaliseTracker> finalising;
};

struct RecoveryCounts {
  int encoded = 0;  // recordings whose encoding was started
  int queued = 0;   // recordings handed to the transcription queue
};

// One walk over the storage root's recordings, newest first, on the calling thread (encodes
// included). Folders the recorder is recording or finalising are left alone.
RecoveryCounts recover_recordings(AppState& state, const std::shared_ptr<AppHandle>& app, const RecoveryEnv& env);

inline constexpr std::string_view kBeingFinished = "The recording is being finished already";
inline constexpr std::string_view kNoSoundToFinish = "The recording's sound has nothing left to finish";
inline constexpr std::string_view kNoVideoToFinish = "The recording's video has nothing left to finish";

// A part of one recording tried again now, at the user's asking, also one the starts before gave
// up on: its count starts again and it is finished on a thread of its own with the folder marked,
// told to the pages as the sweep tells them; finished sound is then queued for transcription as
// the sweep would. Fails at once while the recording is recorded or being finished, or when the
// part has nothing left to finish.
std::expected<void, std::string> finish_part_again(const std::shared_ptr<AppState>& state,
                                                   const std::shared_ptr<AppHandle>& app, const RecoveryEnv& env,
                                                   const std::filesystem::path& folder, FinishPart part);

// The body of the recovery thread: waits two seconds, then walks once if the state exists.
void recovery_sweep(const ThreadContext& ctx, const RecoveryEnv& env);
ThreadBody recovery_sweep_body(RecoveryEnv env);

}  // namespace kivo::shell
