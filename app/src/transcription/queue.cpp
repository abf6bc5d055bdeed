/*
 * Keeps a list of transcription jobs and drains it with one background worker at a time. Enqueuing
 * appends a job under the list's lock, announces it, then starts a worker if the shared running
 * flag was clear; the worker takes the oldest queued job, runs it through the pipeline and scans
 * again until nothing waits. The job list, the flag and the environment are held by shared
 * pointers, so a detached worker can go on after the queue object is gone. Whether the
 * transcription program runs is found out separately by a probe thread, whose answer callers wait
 * for.
 */
#include "transcription/queue.h"

#include <thread>

#include "app_handle.h"
#include "config.h"
#include "platform/threads.h"
#include "recorder.h"
#include "transcription/auto_summary.h"
#include "transcription/pipeline.h"
#include "util/log.h"
#include "util/text.h"

namespace kivo::transcription {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get(kQueueLogTarget); }

// How long a caller waits for a probe still running; whisper-cli "--help" has its own limit below.
constexpr std::chrono::seconds kProbeWait{30};

// A path that ends in a separator has an empty filename, so the parent is tried once: "a/b/"
// becomes "a/b" and gives "b". A bare root still has none and gives an empty name.
std::string folder_name(const fs::path& folder) {
  fs::path p = folder;
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  if (!p.has_filename()) return {};
  return text::to_valid_utf8(p.filename().native());
}

bool ended(TranscriptionJobStatus s) {
  return s == TranscriptionJobStatus::Complete || s == TranscriptionJobStatus::Failed;
}

// Drops the oldest ended jobs beyond the newest kEndedJobsKept; waiting and running ones stay.
void prune_locked(std::deque<TranscriptionJob>& jobs) {
  // The caller holds the list's mutex. The walk goes from the back, where the newest jobs are, so
  // the count reaches the limit on the newest ended ones and everything ended before them goes.
  std::size_t ended_seen = 0;
  for (auto it = jobs.end(); it != jobs.begin();) {
    --it;
    if (!ended(it->status)) continue;
    // erase returns the position after the removed job, so the decrement at the top of the loop
    // lands on the next older job without skipping one.
    if (++ended_seen > kEndedJobsKept) it = jobs.erase(it);
  }
}

// Fills in only the members the caller left empty. `speakers` and `before_scan` stay as given,
// since both may be empty.
QueueEnvironment with_defaults(QueueEnvironment env) {
  // The engine settings are copied into the closure because it runs later, on another thread, when
  // this `env` has been moved from.
  if (!env.probe_program) env.probe_program = [engine = env.engine] { return whisper_available(engine); };
  if (!env.finalising) env.finalising = process_finalise_tracker();
  if (!env.sleep) env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!env.load_settings) env.load_settings = [](const fs::path& dir) { return load_config(dir); };
  if (!env.start_summary) {
    env.start_summary = [services = env.summary_services](std::shared_ptr<EventSink> events, fs::path folder,
                                                          std::optional<std::string> model, std::string text) {
      std::thread(auto_summary_thread, std::move(events), std::move(folder), std::move(model), std::move(text),
                  services)
          .detach();
    };
  }
  // std::thread throws std::system_error when no thread can be had; ensure_transcription_worker
  // catches it and resets the running flag.
  if (!env.start_thread) env.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return env;
}

}  // namespace

const char* to_string(TranscriptionJobStatus status) {
  switch (status) {
    case TranscriptionJobStatus::Queued:
      return "queued";
    case TranscriptionJobStatus::InProgress:
      return "in_progress";
    case TranscriptionJobStatus::Complete:
      return "complete";
    case TranscriptionJobStatus::Failed:
      return "failed";
  }
  // Reached only with a value outside the enumeration.
  return "queued";
}

// The answer of one probe run, shared by its thread and the callers that wait. An empty
// `available` means the probe is still running.
struct TranscriptionQueue::Probe {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<bool> available;
};

TranscriptionQueue::TranscriptionQueue(QueueSettings settings, QueueEnvironment env)
    : settings_(std::move(settings)), env_(std::make_shared<const QueueEnvironment>(with_defaults(std::move(env)))) {
  // Needs `env_` with its defaults already filled in, because the probe's function is taken from
  // there.
  start_probe();
}

TranscriptionQueue::~TranscriptionQueue() = default;

// Each run gets a Probe of its own. A slow earlier run then writes its answer into the old object
// and cannot overwrite the one for the newer settings.
void TranscriptionQueue::start_probe() {
  auto probe = std::make_shared<Probe>();
  probe_ = probe;
  auto body = [probe, check = env_->probe_program] {
    bool available = false;
    // An exception leaving a detached thread would end the process, and the waiting callers would
    // get no answer, so a throwing check counts as "not available".
    try {
      available = check();
    } catch (...) {
      available = false;
    }
    {
      // The value is set under the mutex so that a waiter cannot miss it between testing the
      // condition and going to sleep. The lock is released before the notification so the woken
      // thread can take it at once.
      std::lock_guard g(probe->mutex);
      probe->available = available;
    }
    probe->done.notify_all();
  };
  try {
    std::thread([body] {
      platform::set_current_thread_name("whisper-probe");
      body();
    }).detach();
  } catch (const std::system_error& e) {
    logger()->warn("Could not start the whisper probe thread ({}); probing here", e.what());
    // The thread got a copy of `body`, so it is still usable here. The caller blocks while the
    // check runs, but the probe gets its answer.
    body();
  }
}

void TranscriptionQueue::update_settings(QueueSettings settings) {
  settings.base_dir = settings_.base_dir;  // fixed for the run
  settings_ = std::move(settings);
  start_probe();
}

bool TranscriptionQueue::program_available() {
  // The local copy keeps this Probe alive during the wait even if start_probe replaces the member.
  auto probe = probe_;
  std::unique_lock g(probe->mutex);
  probe->done.wait_for(g, kProbeWait, [&] { return probe->available.has_value(); });
  // A wait that runs out reads as "not available". The probe carries on, and a later call sees its
  // answer once it is there.
  return probe->available.value_or(false);
}

std::shared_ptr<TranscriptionQueue> new_transcription_queue(const fs::path& base_dir, std::string whisper_language,
                                                            std::string whisper_model, std::string transcription_engine,
                                                            std::optional<std::string> speech_locale,
                                                            QueueEnvironment env) {
  QueueSettings s{base_dir, std::move(whisper_language), std::move(whisper_model), std::move(transcription_engine),
                  std::move(speech_locale)};
  return std::make_shared<TranscriptionQueue>(std::move(s), std::move(env));
}

// The configured engine only decides whether a warning is logged: any name leads to "whisper" as
// long as the program and the model are there. The program is asked first, so the model is not
// looked up without it.
std::optional<std::string> resolve_transcription_engine(TranscriptionQueue& queue) {
  const auto& s = queue.settings();
  if (!queue.program_available()) return std::nullopt;
  if (!whisper_model_present(s.base_dir, s.whisper_model, queue.env()->engine)) return std::nullopt;
  if (s.transcription_engine != "whisper") {
    logger()->warn("Transcription engine '{}' unavailable; using '{}'", s.transcription_engine, "whisper");
  }
  return std::string("whisper");
}

void enqueue_transcription(TranscriptionQueue& queue, const CurrentRecording& recording,
                           const std::shared_ptr<AppHandle>& app) {
  enqueue_transcription_dir(queue, recording.folder, app);
}

void enqueue_transcription_dir(TranscriptionQueue& queue, const fs::path& folder,
                               const std::shared_ptr<AppHandle>& app) {
  TranscriptionJob job;
  job.dir_name = folder_name(folder);
  job.path = folder;
  job.progress = "Queued";
  job.status = TranscriptionJobStatus::Queued;
  // Copied now because the job is moved into the list before the event is sent.
  const std::string dir_name = job.dir_name;
  {
    // The id is handed out under the same lock as the append, so ids rise in list order. The lock
    // ends with this block and is not held while the event goes out.
    auto& list = *queue.jobs();
    std::lock_guard g(list.mutex);
    job.id = list.next_id++;
    list.jobs.push_back(std::move(job));
  }
  emit_transcription_status(app.get(), dir_name, "queued", std::nullopt);
  ensure_transcription_worker(queue, app);
}

void ensure_transcription_worker(TranscriptionQueue& queue, const std::shared_ptr<AppHandle>& app) {
  // The exchange sets the flag and reads its old value in one step, so of several callers only the
  // one that saw false starts a worker.
  if (queue.worker_running()->exchange(true)) return;
  TranscriptionWorker worker{app, queue.settings(), "whisper", queue.jobs(), queue.worker_running(), queue.env()};
  auto running = queue.worker_running();
  try {
    queue.env()->start_thread([worker = std::move(worker)]() mutable {
      platform::set_current_thread_name("transcription");
      transcription_worker_loop(std::move(worker));
    });
  } catch (const std::exception& e) {
    // Left set, the flag would keep every later enqueue from starting a worker.
    running->store(false);
    logger()->error("Could not start the transcription worker: {}", e.what());
  }
}

// Runs until a scan finds no queued job. A job appended before that scan is picked up by it; one
// appended after it finds the flag already cleared, so its enqueue starts a new worker. Clearing
// the flag outside the lock would open a gap in which a job is left with no worker.
void transcription_worker_loop(TranscriptionWorker worker) {
  const auto& env = *worker.env;
  for (;;) {
    if (env.before_scan) env.before_scan();
    TranscriptionJobSpec task;
    {
      std::lock_guard g(worker.jobs->mutex);
      auto it = std::find_if(worker.jobs->jobs.begin(), worker.jobs->jobs.end(),
                             [](const TranscriptionJob& j) { return j.status == TranscriptionJobStatus::Queued; });
      if (it == worker.jobs->jobs.end()) {
        // Cleared under the list's lock: an enqueue appends under it before it looks at the flag.
        worker.worker_running->store(false);
        return;
      }
      // The job is marked and its fields are copied under one lock, so the long work below needs
      // neither the lock nor a reference into a list that pruning may change.
      it->status = TranscriptionJobStatus::InProgress;
      task.job_id = it->id;
      task.dir_name = it->dir_name;
      task.folder = it->path;
    }
    auto model = whisper_model_path(worker.settings.base_dir, worker.settings.whisper_model, env.engine);
    // A failed model lookup does not end the job here: the path is built from the error's detail
    // and the job still goes to the pipeline.
    task.model_file = model ? *model : fs::path(model.error().detail);
    task.model_name = worker.settings.whisper_model;
    // With "auto" the language stays unset.
    if (worker.settings.whisper_language != "auto") task.language = worker.settings.whisper_language;
    task.engine = worker.engine;
    // A job that escapes its pipeline must not take the worker, and every later job, with it; it
    // ends as any failed job does, metadata.json included, or the recording would say
    // "inprogress" for good.
    auto fail = [&](const std::string& error) {
      // The list is updated before the event goes out, so a page that asks for the status on
      // receiving it no longer finds the job in progress.
      update_transcription_job(*worker.jobs, task.job_id, TranscriptionJobStatus::Failed, error, std::nullopt);
      emit_transcription_status(worker.app.get(), task.dir_name, "failed", error);
      // This runs inside the catch handlers below; an exception from here would leave the loop and
      // the thread.
      try {
        mark_transcription_failed(task.folder, task.model_name, task.engine);
      } catch (const std::exception& e) {
        logger()->error("Could not mark {} failed: {}", task.dir_name, e.what());
      }
    };
    try {
      process_transcription_job(task, worker);
    } catch (const std::exception& e) {
      logger()->error("Transcription of {} failed: {}", task.dir_name, e.what());
      fail(std::string("Transcription failed: ") + e.what());
    } catch (...) {
      logger()->error("Transcription of {} failed", task.dir_name);
      fail("Transcription failed");
    }
  }
}

void update_transcription_job(JobList& jobs, std::uint64_t job_id, TranscriptionJobStatus status,
                              std::optional<std::string> error, std::optional<std::string> progress) {
  std::lock_guard g(jobs.mutex);
  for (auto& j : jobs.jobs) {
    if (j.id != job_id) continue;
    j.status = status;
    j.error = std::move(error);
    j.progress = std::move(progress);
    // Pruning can erase elements of the deque being iterated, which invalidates the loop's
    // iterators, so the function must return right after it.
    if (ended(status)) prune_locked(jobs.jobs);
    return;
  }
}

void emit_transcription_status(EventSink* events, const std::string& dir_name, std::string_view status,
                               const std::optional<std::string>& error) {
  // Without a sink nothing is sent. The payload has an "error" key in either case, null when there
  // is no error.
  if (!events) return;
  json::Ordered payload = json::Ordered::object();
  payload["dir_name"] = dir_name;
  payload["status"] = std::string(status);
  payload["error"] = error ? json::Ordered(*error) : json::Ordered(nullptr);
  try {
    events->emit(kTranscriptionStatusEvent, payload);
  } catch (...) {
    // A page that cannot be reached changes nothing about the job.
  }
}

std::optional<std::pair<std::string, std::optional<std::string>>> queued_job_status(TranscriptionQueue& queue,
                                                                                    std::string_view dir_name) {
  auto& list = *queue.jobs();
  std::lock_guard g(list.mutex);
  // Searches newest first, and the first match decides. A folder that failed once and was queued
  // again reports "queued"; if its newest job has ended, the answer is none whatever older jobs
  // say.
  for (auto it = list.jobs.rbegin(); it != list.jobs.rend(); ++it) {
    if (it->dir_name != dir_name) continue;
    if (it->status == TranscriptionJobStatus::Queued) return std::pair{std::string("queued"), it->progress};
    if (it->status == TranscriptionJobStatus::InProgress) return std::pair{std::string("in_progress"), it->progress};
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kivo::transcription
