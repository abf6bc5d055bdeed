#pragma once
// The transcription queue: finished recordings wait here and one worker thread at a time turns
// them into transcripts, oldest first, through the job pipeline (transcription/pipeline.h).
//
// Locks: callers of the enqueue, status and resolve operations hold the queue's own mutex
// (`lock()`); the job list has a mutex of its own, which the worker takes only for a short scan
// or update. Order: the queue's mutex first, then the job list's. Nothing here starts whisper-cli
// under either lock: the program probe runs once on a thread of its own and is kept until the
// settings change.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ai/summariser.h"
#include "audio/ffmpeg.h"
#include "events.h"
#include "storage/finalising.h"
#include "transcription/engine.h"
#include "transcription/speakers.h"

namespace kivo {
class AppHandle;
struct CurrentRecording;
struct AppConfig;
}  // namespace kivo

namespace kivo::transcription {

inline constexpr const char* kQueueLogTarget = "kivo_lib::transcription::queue";
inline constexpr const char* kTranscriptionStatusEvent = "transcription-status";

enum class TranscriptionJobStatus { Queued, InProgress, Complete, Failed };
// "queued", "in_progress", "complete", "failed".
const char* to_string(TranscriptionJobStatus status);

struct TranscriptionJob {
  std::uint64_t id = 0;  // unique in this run; updates find their job by it
  std::string dir_name;
  std::filesystem::path path;
  std::optional<std::string> error;
  std::optional<std::string> progress;
  TranscriptionJobStatus status = TranscriptionJobStatus::Queued;
};

// The jobs of this run in enqueue order, shared by the queue and its worker.
struct JobList {
  mutable std::mutex mutex;
  std::deque<TranscriptionJob> jobs;
  std::uint64_t next_id = 1;
};

// Ended jobs kept in memory; older ended ones are dropped (the answers read the newest job of a
// folder, so they do not change).
inline constexpr std::size_t kEndedJobsKept = 200;

// What the queue and its pipeline work with. Every member has a working default; tests replace
// the ones that would reach outside the machine or wait real seconds.
struct QueueEnvironment {
  EngineEnv engine;         // where whisper-cli and the models are found
  audio::FfmpegEnv ffmpeg;  // the resampler
  // Whether whisper-cli can be run; asked once per settings, on a thread of its own.
  std::function<bool()> probe_program;
  // Folders the recorder is still finalising; the process's own when empty.
  std::shared_ptr<FinaliseTracker> finalising;
  // How long a job waits for a folder's finalise to end: encoding hours of audio takes minutes.
  std::chrono::milliseconds finalise_limit = std::chrono::hours(2);
  // The pause between two looks for audio in a folder nobody is finalising (15 looks).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The settings file as the pipeline reads it again during a job; load_config by default.
  std::function<AppConfig(const std::filesystem::path& app_data)> load_settings;
  // The speaker-identification step; none: the transcript keeps "remote" and "you".
  std::shared_ptr<SpeakerLabeller> speakers;
  // Starts the automatic summary; by default a detached thread running auto_summary_thread.
  std::function<void(std::shared_ptr<EventSink>, std::filesystem::path, std::optional<std::string>, std::string)>
      start_summary;
  ai::SummaryServices summary_services;
  // Starts the worker thread; throws std::system_error when none can be had.
  std::function<void(std::function<void()>)> start_thread;
  // Called by the worker just before each scan of the job list (tests order events with it).
  std::function<void()> before_scan;
};

// The settings the queue keeps a copy of.
struct QueueSettings {
  std::filesystem::path base_dir;  // `models_dir` when set, else the application data folder
  std::string whisper_language = "en";
  std::string whisper_model = "base";
  std::string transcription_engine = "whisper";
  std::optional<std::string> speech_locale;
};

class TranscriptionQueue;

// The context a worker thread owns: copies of the settings taken at its start.
struct TranscriptionWorker {
  std::shared_ptr<AppHandle> app;
  QueueSettings settings;
  std::string engine = "whisper";
  std::shared_ptr<JobList> jobs;
  std::shared_ptr<std::atomic<bool>> worker_running;
  std::shared_ptr<const QueueEnvironment> env;
};

class TranscriptionQueue {
 public:
  TranscriptionQueue(QueueSettings settings, QueueEnvironment env = {});
  ~TranscriptionQueue();
  TranscriptionQueue(const TranscriptionQueue&) = delete;
  TranscriptionQueue& operator=(const TranscriptionQueue&) = delete;

  // The queue's own mutex, held by every caller of the operations below.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  const QueueSettings& settings() const { return settings_; }
  // New copies of the settings (the settings command after a save); the program is probed again.
  // They reach the next worker, not a running one. Call with the queue's mutex held.
  void update_settings(QueueSettings settings);

  // Whether whisper-cli can be run, as the probe found; waits for a probe still running.
  bool program_available();

  const std::shared_ptr<JobList>& jobs() const { return jobs_; }
  const std::shared_ptr<std::atomic<bool>>& worker_running() const { return worker_running_; }
  const std::shared_ptr<const QueueEnvironment>& env() const { return env_; }

 private:
  struct Probe;
  void start_probe();

  std::mutex mutex_;
  QueueSettings settings_;
  std::shared_ptr<const QueueEnvironment> env_;
  std::shared_ptr<Probe> probe_;
  std::shared_ptr<JobList> jobs_ = std::make_shared<JobList>();
  std::shared_ptr<std::atomic<bool>> worker_running_ = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<TranscriptionQueue> new_transcription_queue(const std::filesystem::path& base_dir,
                                                            std::string whisper_language, std::string whisper_model,
                                                            std::string transcription_engine,
                                                            std::optional<std::string> speech_locale,
                                                            QueueEnvironment env = {});

// "whisper" when whisper-cli can be run and the model file of `whisper_model` exists; else none.
// Logs a warning when the configured engine is another one.
std::optional<std::string> resolve_transcription_engine(TranscriptionQueue& queue);

// Appends a job for the folder, sends "queued" and makes sure a worker runs. Never fails.
void enqueue_transcription(TranscriptionQueue& queue, const CurrentRecording& recording,
                           const std::shared_ptr<AppHandle>& app);
void enqueue_transcription_dir(TranscriptionQueue& queue, const std::filesystem::path& folder,
                               const std::shared_ptr<AppHandle>& app);

// Starts a worker unless one runs. A worker that cannot be started clears the flag again, so the
// next enqueue tries anew; its jobs stay queued.
void ensure_transcription_worker(TranscriptionQueue& queue, const std::shared_ptr<AppHandle>& app);

void transcription_worker_loop(TranscriptionWorker worker);

// Replaces status, error and progress of the job with this id; no job with it: nothing changes.
void update_transcription_job(JobList& jobs, std::uint64_t job_id, TranscriptionJobStatus status,
                              std::optional<std::string> error, std::optional<std::string> progress);

// "transcription-status" {dir_name, status, error} to every page; a failure to send is ignored.
void emit_transcription_status(EventSink* events, const std::string& dir_name, std::string_view status,
                               const std::optional<std::string>& error);

// ("queued" or "in_progress", progress) of the newest job of the folder while it waits or runs.
std::optional<std::pair<std::string, std::optional<std::string>>> queued_job_status(TranscriptionQueue& queue,
                                                                                    std::string_view dir_name);

}  // namespace kivo::transcription
