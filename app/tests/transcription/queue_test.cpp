// The transcription queue and its worker: the hand-over of the worker flag, the event order, the
// job records and the wait for audio. Jobs run the real pipeline on folders without audio, whose
// waits the tests control through the injected pause.
#include "transcription/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include "config.h"
#include "storage/metadata.h"
#include "storage/recording.h"
#include "support/fake_app_handle.h"
#include "support/test_support.h"
#include "transcription/pipeline.h"
#include "util/log.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using kivo::testing::FakeAppHandle;
using kivo::testing::TempDir;
using kivo::testing::write_text;

// Counts the worker threads and how many ran at once.
struct Workers {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ended{0};
  // The returned function and its detached threads keep a pointer to this object, so it must
  // outlive every thread it started. A test therefore waits with wait_idle before it ends.
  std::function<void(std::function<void()>)> starter() {
    return [this](std::function<void()> body) {
      // Counted on the calling thread, so started includes this worker as soon as the starter
      // returns, even if the thread has not run yet.
      ++started;
      std::thread([this, body = std::move(body)] {
        int now = ++running;
        // Raises most to now unless it is already as high. A failed exchange reloads seen with the
        // current value, so the loop ends when this thread has stored its count or another has
        // stored one at least as large.
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        body();
        --running;
        // ended goes up last, after the body has returned and running has dropped. A test that
        // sees it may read what the worker wrote.
        ++ended;
      }).detach();
    };
  }
  // The argument is the total since the fixture was made, not the number still running: a test
  // that has started a second worker waits for 2.
  void wait_idle(int threads) const {
    while (ended.load() < threads) std::this_thread::yield();
  }
};

// Makes an environment in which jobs run on real threads but wait for nothing. It refers to the
// given counters through start_thread, so those must outlive the queue. A test changes single
// members before it passes the environment on.
QueueEnvironment quick_env(Workers& workers) {
  QueueEnvironment env;
  env.probe_program = [] { return true; };
  env.finalising = std::make_shared<FinaliseTracker>();
  // Returning at once lets a job go through its whole wait for audio without spending real time.
  env.sleep = [](std::chrono::milliseconds) {};
  env.start_thread = workers.starter();
  env.load_settings = [](const fs::path&) { return AppConfig{}; };
  return env;
}

// Picks one folder's events out of the shared handle and keeps their order, so that a test can
// compare a job's whole sequence even when other jobs ran in between.
std::vector<std::string> statuses(const FakeAppHandle& app, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named(kTranscriptionStatusEvent)) {
    if (e.payload["dir_name"] == dir) out.push_back(e.payload["status"].get<std::string>());
  }
  return out;
}

class Queue : public ::testing::Test {
 protected:
  // The last part of the path is the name that the events carry as dir_name and that
  // queued_job_status looks up.
  fs::path folder(const std::string& name) {
    fs::path p = tmp / "recordings" / name;
    fs::create_directories(p);
    return p;
  }
  // Declared first, so destroyed last: the folder is still there while the other members go.
  TempDir tmp;
  Workers workers;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
};

TEST_F(Queue, AJobWithoutAudioGoesQueuedInProgressFailed) {
  auto env = quick_env(workers);
  // A plain int is enough although the worker thread writes it: the test reads it after wait_idle,
  // whose atomic load of ended orders the worker's writes before the read.
  int looks = 0;
  env.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(2));
    ++looks;
  };
  auto queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  fs::path dir = folder("rec");
  // At most 1000 bytes is no audio.
  write_text(dir / "audio.m4a", std::string(1000, 'a'));
  // A second candidate, also too small. The job must turn down both files by size, since both
  // names exist.
  write_text(dir / kSystemWavFile, std::string(10, 'w'));
  RecordingMetadata m = new_recording_metadata();
  ASSERT_TRUE(save_recording_metadata(m, dir / kMetadataFile));
  {
    // Every enqueue in these tests is made with the queue's lock held. The inner block releases it
    // before the test starts to wait for the worker.
    auto lock = queue->lock();
    enqueue_transcription_dir(*queue, dir, app);
  }
  // The third event is sent while the worker is still inside its body, so wait_idle has to follow
  // before the counter and the saved metadata are read.
  ASSERT_TRUE(app->wait_for_event(kTranscriptionStatusEvent, 3));
  workers.wait_idle(1);
  EXPECT_EQ(statuses(*app, "rec"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
  auto failed = app->events_named(kTranscriptionStatusEvent).back().payload;
  // Comparing the dumped text also fixes the order of the keys and shows that there are no others.
  EXPECT_EQ(failed.dump(), R"({"dir_name":"rec","status":"failed","error":"No audio file found for transcription"})");
  // With 15 pauses of two seconds, a job with a real clock waits about 30 seconds before it gives
  // up.
  EXPECT_EQ(looks, 15);
  auto saved = load_recording_metadata(dir / kMetadataFile);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->transcription);
  EXPECT_EQ(saved->transcription->status, TranscriptionPhase::Failed);
  EXPECT_EQ(saved->transcription->engine, "whisper");
  EXPECT_EQ(saved->transcription->model, "base");
  // A failed job gives no queue status any more; its outcome is read from the metadata.
  EXPECT_FALSE(queued_job_status(*queue, "rec"));
}

TEST_F(Queue, AJobThatEscapesItsPipelineIsMarkedFailedInMetadataTooAndTheWorkerGoesOn) {
  auto env = quick_env(workers);
  int looks = 0;
  // The first job's wait for audio throws; the second waits as usual.
  env.sleep = [&](std::chrono::milliseconds) {
    // The increment happens even on the call that throws, so the pause throws once: the first call
    // sees 0, all later ones see 1 or more.
    if (looks++ == 0) throw std::runtime_error("the clock broke");
  };
  auto queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  fs::path thrown = folder("thrown");
  fs::path next = folder("next");
  for (const auto& dir : {thrown, next})
    ASSERT_TRUE(save_recording_metadata(new_recording_metadata(), dir / kMetadataFile));
  {
    auto lock = queue->lock();
    // The order matters: the job that is taken first is the one whose pause throws.
    enqueue_transcription_dir(*queue, thrown, app);
    enqueue_transcription_dir(*queue, next, app);
  }
  // An exception that left the thread's function would end the test program through
  // std::terminate. Getting past this wait with both jobs done shows that the worker caught it and
  // went on.
  workers.wait_idle(1);
  EXPECT_EQ(statuses(*app, "thrown"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
  EXPECT_EQ(statuses(*app, "next"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
  auto saved = load_recording_metadata(thrown / kMetadataFile);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->transcription);
  EXPECT_EQ(saved->transcription->status, TranscriptionPhase::Failed);
  // The failure is recorded with the model name, as it is for a job that fails in the ordinary
  // way.
  EXPECT_EQ(saved->transcription->model, "base");
  EXPECT_FALSE(queued_job_status(*queue, "thrown"));
}

TEST_F(Queue, AJobEnqueuedBeforeTheLastScanIsTakenByTheSameWorker) {
  auto env = quick_env(workers);
  // Declared ahead of the hook, which captures it by reference. It is still null when the
  // environment is built and is set before the first enqueue can start a worker.
  std::shared_ptr<TranscriptionQueue> queue;
  std::atomic<int> scans{0};
  fs::path second = folder("second");
  // The second scan comes after the first job ended: the enqueue lands just before it.
  env.before_scan = [&] {
    // Only the second scan adds a job. Later scans count 3 and up, so the worker runs out of work
    // and ends.
    if (++scans == 2) {
      auto lock = queue->lock();
      enqueue_transcription_dir(*queue, second, app);
    }
  };
  queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  {
    auto lock = queue->lock();
    enqueue_transcription_dir(*queue, folder("first"), app);
  }
  workers.wait_idle(1);
  // The worker flag was still set when the second job came in, so that enqueue started no thread,
  // and the job depended on the running worker's next scan.
  EXPECT_EQ(workers.started.load(), 1);
  EXPECT_EQ(statuses(*app, "first"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
  EXPECT_EQ(statuses(*app, "second"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
  // The flag must be clear once the worker has ended, or later enqueues would count on a worker
  // that is gone.
  EXPECT_FALSE(queue->worker_running()->load());
}

TEST_F(Queue, AJobEnqueuedAfterTheLastScanStartsANewWorker) {
  auto env = quick_env(workers);
  auto queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  {
    auto lock = queue->lock();
    enqueue_transcription_dir(*queue, folder("a"), app);
  }
  // Waiting here puts the second enqueue after the end of the first worker, so no scan is left
  // that could pick the job up.
  workers.wait_idle(1);
  {
    auto lock = queue->lock();
    enqueue_transcription_dir(*queue, folder("b"), app);
  }
  workers.wait_idle(2);
  EXPECT_EQ(workers.started.load(), 2);
  // The first worker had left the running count before the second enqueue, so the highest count
  // stays at 1.
  EXPECT_EQ(workers.most.load(), 1);
  EXPECT_EQ(statuses(*app, "b"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
}

// Enqueues from two threads race the worker's end, round after round: every job is processed
// once, and two workers never run at once.
TEST_F(Queue, EnqueuesRacingTheWorkersEndLoseNoJobAndNeverRunTwoWorkers) {
  auto env = quick_env(workers);
  auto queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  // All rounds use one folder, so that statuses returns the whole run as a single sequence.
  fs::path dir = folder("race");
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    // The latch opens when both threads have arrived, so they reach for the queue at nearly the
    // same moment. It works once, which is why each round makes its own.
    std::latch go(2);
    auto enqueue = [&] {
      go.arrive_and_wait();
      auto lock = queue->lock();
      enqueue_transcription_dir(*queue, dir, app);
    };
    std::thread a(enqueue), b(enqueue);
    // Joined within the round because the threads use the latch on this stack frame. The worker is
    // not waited for, so the next round meets it wherever it happens to be, sometimes just as it
    // ends.
    a.join();
    b.join();
  }
  // Three events for each job and two jobs a round make 600 events in 100 rounds.
  ASSERT_TRUE(app->wait_for_event(kTranscriptionStatusEvent, 3 * 2 * kRounds, std::chrono::seconds(60)));
  // Both enqueuing threads of the last round have been joined, so the number of started workers
  // can no longer grow while this waits.
  workers.wait_idle(workers.started.load());
  auto s = statuses(*app, "race");
  // Two workers at once would show as a job sent in progress while another is still in it. The
  // threads themselves may overlap by a moment: one that has found nothing left and cleared the
  // worker flag is still returning when the next enqueue starts the next.
  int in_progress = 0;
  int most_at_once = 0;
  for (const auto& status : s) {
    // Jobs one after another alternate between in_progress and failed, so the count goes 1, 0, 1,
    // 0. Two at once would give in_progress twice in a row and raise it to 2. The queued events
    // change nothing, since an enqueue may come at any time.
    if (status == "in_progress") most_at_once = std::max(most_at_once, ++in_progress);
    if (status == "failed") --in_progress;
  }
  EXPECT_EQ(most_at_once, 1);
  // Together the two counts of 200 show that no job was lost and none was run twice.
  EXPECT_EQ(std::count(s.begin(), s.end(), "failed"), 2 * kRounds);
  EXPECT_EQ(std::count(s.begin(), s.end(), "in_progress"), 2 * kRounds);
}

TEST_F(Queue, AWorkerThatCannotStartLetsTheNextEnqueueTryAgain) {
  auto env = quick_env(workers);
  bool refuse = true;
  // The counting starter is kept aside so that the replacement below can hand the body on to it
  // once it stops refusing.
  auto start = workers.starter();
  env.start_thread = [&](std::function<void()> body) {
    // This is the error std::thread throws when the system cannot give it another thread.
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    start(std::move(body));
  };
  auto queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  {
    auto lock = queue->lock();
    enqueue_transcription_dir(*queue, folder("a"), app);
  }
  // The failed start must take the flag back. Left set, it would make the next enqueue believe
  // that a worker is running, and neither job would be processed.
  EXPECT_FALSE(queue->worker_running()->load());
  // The job itself is not undone: it stays in the list as queued, for whichever worker comes next.
  EXPECT_EQ(queued_job_status(*queue, "a"), (std::pair<std::string, std::optional<std::string>>{"queued", "Queued"}));
  refuse = false;
  {
    auto lock = queue->lock();
    enqueue_transcription_dir(*queue, folder("b"), app);
  }
  workers.wait_idle(1);
  // The worker that did start took the job left waiting too.
  EXPECT_EQ(statuses(*app, "a"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
  EXPECT_EQ(statuses(*app, "b"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
}

TEST_F(Queue, UpdatesReachTheJobByItsIdAndStatusReadsTheNewestJob) {
  JobList jobs;
  // Two records share one folder name, so an update that looked for the name could change the
  // ended job instead of the running one.
  jobs.jobs.push_back({1, "rec", "/r/rec", std::nullopt, "Queued", TranscriptionJobStatus::Complete});
  jobs.jobs.push_back({2, "rec", "/r/rec", std::nullopt, "Queued", TranscriptionJobStatus::InProgress});
  update_transcription_job(jobs, 2, TranscriptionJobStatus::InProgress, std::nullopt, "Transcribing...");
  EXPECT_EQ(jobs.jobs[0].progress, "Queued");
  EXPECT_EQ(jobs.jobs[1].progress, "Transcribing...");
  update_transcription_job(jobs, 9, TranscriptionJobStatus::Failed, "x", std::nullopt);  // no such job
  EXPECT_EQ(jobs.jobs[1].status, TranscriptionJobStatus::InProgress);

  auto env = quick_env(workers);
  auto queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  {
    // The records go straight into the list under its own mutex, without an enqueue, so no worker
    // starts and they stay as written.
    std::lock_guard g(queue->jobs()->mutex);
    queue->jobs()->jobs = jobs.jobs;
  }
  using Answer = std::optional<std::pair<std::string, std::optional<std::string>>>;
  // Job 2 answers here, although the completed job 1 for the same folder comes before it in the
  // list.
  EXPECT_EQ(queued_job_status(*queue, "rec"), (Answer{{"in_progress", "Transcribing..."}}));
  EXPECT_EQ(queued_job_status(*queue, "other"), Answer{});
}

TEST_F(Queue, KeepsOnlyTheNewestTwoHundredEndedJobs) {
  JobList jobs;
  for (std::uint64_t id = 1; id <= 250; ++id) {
    jobs.jobs.push_back({id, "r" + std::to_string(id), "/r", std::nullopt, "Queued", TranscriptionJobStatus::Queued});
  }
  jobs.jobs[0].status = TranscriptionJobStatus::Queued;  // still waiting: kept whatever its age
  // Ending a job through this update is also what trims the list, so positions shift during the
  // loop while ids stay valid.
  for (std::uint64_t id = 2; id <= 250; ++id) {
    update_transcription_job(jobs, id, TranscriptionJobStatus::Complete, std::nullopt, "Complete");
  }
  // Of the 249 ended jobs the oldest 49, with the ids 2 to 50, are dropped. The 200 from 51 to 250
  // stay, and with the waiting job 1 that makes 201.
  ASSERT_EQ(jobs.jobs.size(), 201u);
  EXPECT_EQ(jobs.jobs.front().id, 1u);
  EXPECT_EQ(jobs.jobs[1].id, 51u);
  EXPECT_EQ(jobs.jobs.back().id, 250u);
}

TEST_F(Queue, ResolvesWhisperOnlyWithProgramAndModelAndWarnsForAnotherEngine) {
  auto env = quick_env(workers);
  bool program = false;
  // Captured by reference, so the test can change the probe's answer after the queue has been
  // made.
  env.probe_program = [&] { return program; };
  auto queue = new_transcription_queue(tmp.path(), "en", "tiny", "apple-speech", std::nullopt, env);
  fs::create_directories(tmp / "models");
  write_text(tmp / "models" / "ggml-tiny.bin", "model");
  EXPECT_EQ(resolve_transcription_engine(*queue), std::nullopt);  // the probe said no
  program = true;
  QueueSettings s = queue->settings();
  // The settings are unchanged; it is the call itself that makes the queue ask the probe again
  // instead of keeping its earlier no.
  queue->update_settings(s);  // a new probe
  log::Capture logs;
  EXPECT_EQ(resolve_transcription_engine(*queue), "whisper");
  EXPECT_TRUE(logs.contains(log::Level::warn, kQueueLogTarget,
                            "Transcription engine 'apple-speech' unavailable; using 'whisper'"));
  // The program is still found but there is no model file of this name, which alone is enough for
  // no engine.
  s.whisper_model = "missing";
  queue->update_settings(s);
  EXPECT_EQ(resolve_transcription_engine(*queue), std::nullopt);
}

TEST_F(Queue, AFolderBeingFinalisedIsWaitedForNotLookedAt) {
  auto env = quick_env(workers);
  // The test and the queue share this tracker, so a begin or end here is what the waiting job
  // sees.
  auto tracker = env.finalising;
  int looks = 0;
  env.sleep = [&](std::chrono::milliseconds) { ++looks; };
  auto queue = new_transcription_queue(tmp.path(), "en", "base", "whisper", std::nullopt, env);
  fs::path dir = folder("stopping");
  // The mark is set before the enqueue. The other way round, the worker could look into the folder
  // before it was marked.
  tracker->begin(dir);
  {
    auto lock = queue->lock();
    enqueue_transcription_dir(*queue, dir, app);
  }
  ASSERT_TRUE(app->wait_for_event(kTranscriptionStatusEvent, 2));
  // The job waits on the mark: no look, no failure while the finalise runs.
  const std::pair<std::string, std::optional<std::string>> waiting{"in_progress", kProgressWaiting};
  // The event can arrive before the progress text is set, so the test polls for the text. The
  // deadline turns a text that never comes into a failed comparison instead of an endless loop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queued_job_status(*queue, "stopping") != waiting && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(queued_job_status(*queue, "stopping"), waiting);
  EXPECT_EQ(statuses(*app, "stopping"), (std::vector<std::string>{"queued", "in_progress"}));
  // The job stays in its wait until the mark is gone, so this must come before wait_idle.
  tracker->end(dir);
  workers.wait_idle(1);
  // The finalise ended without audio: the job fails at once, without the 15 looks.
  EXPECT_EQ(looks, 0);
  EXPECT_EQ(statuses(*app, "stopping"), (std::vector<std::string>{"queued", "in_progress", "failed"}));
}

}  // namespace
}  // namespace kivo::transcription
