#include "recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "audio/buffer.h"
#include "audio/ffmpeg.h"
#include "child_job.h"
#include "encoding_status.h"
#include "live/tap.h"
#include "platform/filesystem.h"
#include "platform/threads.h"
#include "storage/finalising.h"
#include "storage/recording.h"
#include "storage/recording_index.h"
#include "util/files.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/text.h"
#include "video/mp4.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::recorder"); }

constexpr std::size_t kMaxAppNameBytes = 64;

// Within this much an encoding holds all of its WAV.
constexpr double kLengthTolerance = 1.0;

using ThreadStarter = std::function<void(std::function<void()>)>;

void start_plain_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// Runs a thread body detached, with anything it throws logged rather than ending the process.
// When the system has no thread to give, the body runs on the calling thread: a recording that
// is finalised late is better than one left unfinished.
void start_detached(const ThreadStarter& start, const std::string& what, std::function<void()> body) {
  std::function<void()> guarded = [what, body = std::make_shared<std::function<void()>>(std::move(body))] {
    try {
      (*body)();
    } catch (const std::exception& e) {
      logger()->error("{} thread failed: {}", what, e.what());
    } catch (...) {
      logger()->error("{} thread failed", what);
    }
  };
  try {
    (start ? start : start_plain_thread)(guarded);
  } catch (const std::system_error& e) {
    logger()->warn("Could not start the {} thread ({}); running it here", what, e.what());
    guarded();
  }
}

bool regular_file(const fs::path& p) { return files::is_regular(p); }

bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

std::string file_name(const fs::path& p) { return text::to_valid_utf8(p.filename().native()); }

// Each file's data, then the folder's entries (the renames that put them in place).
std::expected<void, std::string> flush_encodings(const std::vector<fs::path>& encodings) {
  if (encodings.empty()) return {};
  for (const auto& f : encodings) {
    if (auto synced = platform::sync_file(f); !synced)
      return std::unexpected(file_name(f) + ": " + synced.error().to_string());
  }
  const fs::path folder = encodings.front().parent_path();
  if (auto synced = platform::sync_dir(folder.empty() ? fs::path(".") : folder); !synced) {
    return std::unexpected("the folder: " + synced.error().to_string());
  }
  return {};
}

// Why an encoding cannot stand in for a WAV of `seconds`: it is not as long, or its length
// cannot be read; none when it matches.
std::optional<std::string> length_mismatch(const fs::path& encoded, double seconds, const std::string& source,
                                           const audio::FfmpegEnv& ffmpeg) {
  auto length = audio::audio_duration(encoded, ffmpeg);
  if (!length)
    return fmt::format("the length of {} cannot be read: {}", file_name(encoded), length.error().to_string());
  if (std::abs(*length - seconds) <= kLengthTolerance) return std::nullopt;
  return fmt::format("{} lasts {:.1f} s, {} {:.1f} s", file_name(encoded), *length, source, seconds);
}

// Changes the record the way the finaliser always has: as a generic document with sorted keys, so
// keys this version does not know survive.
void update_finished_record(const fs::path& metadata, const std::function<void(nlohmann::json&)>& change) {
  auto guard = files::lock_folder(metadata.parent_path());
  auto text = platform::read_regular_file(metadata, files::kMetadataKind);
  if (!text) return;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  change(doc);
  std::string out;
  try {
    out = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  (void)platform::write_atomic(metadata, out);
  recording_index().forget(metadata.parent_path());
}

void write_video_facts(const fs::path& metadata, const video::FrameSize& size, std::uint32_t fps) {
  update_finished_record(metadata, [&](nlohmann::json& doc) {
    doc["has_video"] = true;
    doc["video"] = {{"resolution", std::to_string(size.width) + "x" + std::to_string(size.height)},
                    {"fps", fps},
                    {"codec", "h264"}};
  });
}

// What the tracks hold, and where they hold silence in place of the call. Gaps stored while the
// call ran that came to nothing (a hold the disk took in full) go again.
void write_track_facts(const fs::path& metadata, std::optional<double> length, const std::vector<RecordingGap>& gaps) {
  update_finished_record(metadata, [&](nlohmann::json& doc) {
    if (length) doc["duration_seconds"] = *length;
    if (gaps.empty()) {
      if (doc.erase("gaps") > 0) doc["has_gaps"] = false;
      return;
    }
    doc["has_gaps"] = true;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& g : gaps) list.push_back(nlohmann::json::parse(recording_gap_to_json(g).dump()));
    doc["gaps"] = std::move(list);
  });
}

// Work files a whole finalisation leaves stay by design (a microphone track without a system
// track to mix it with); marked, the start-up recovery leaves them alone. A video still in its
// work file is not finished and is left for the recovery.
void mark_kept_work_files(const Finalization& job) {
  const fs::path folder = job.metadata.parent_path();
  if (files::exists(video::video_work_path(folder / kVideoFile))) return;
  if (!files::exists(job.system_wav) && !files::exists(job.mic_wav)) return;
  (void)update_recording_metadata(job.metadata, [](RecordingMetadata& m) { m.work_files_kept = true; });
}

// What the stop could not finish stays in its work files for the recovery at the next start;
// the reason is stored, so the recording's detail can tell it. A part left unfinished only
// while its work files remain: an audio failure whose work files went cost nothing to finish.
void record_unfinished(const Finalization& job, const std::vector<FinishFailure>& audio,
                       const std::vector<FinishFailure>& video) {
  const fs::path folder = job.metadata.parent_path();
  const fs::path audio_files[] = {job.system_wav, job.mic_wav};
  const fs::path video_files[] = {video::video_work_path(folder / kVideoFile)};
  const bool audio_left = !audio.empty() && (regular_file(job.system_wav) || regular_file(job.mic_wav));
  auto held = load_recording_metadata(job.metadata);
  // A stop that finished everything has nothing to store, and a record without either part has
  // nothing to clear.
  if (!audio_left && video.empty() && (!held || (!held->audio_unfinished && !held->video_unfinished))) return;
  auto record = [&](RecordingMetadata& m) {
    record_attempt(m, FinishPart::Audio, audio_left ? audio : std::vector<FinishFailure>{},
                   work_files_signature(audio_files), false);
    record_attempt(m, FinishPart::Video, video, work_files_signature(video_files), false);
  };
  std::optional<RecordingMetadata> after;
  (void)update_recording_metadata(job.metadata, [&](RecordingMetadata& m) {
    record(m);
    after = m;
  });
  // Told to the pages from memory where it could not be stored (the disk that failed the
  // encoding is full).
  if (!after) {
    after = held ? *held : new_recording_metadata();
    record(*after);
  }
  remember_attempt(folder, FinishPart::Audio, after->audio_unfinished);
  remember_attempt(folder, FinishPart::Video, after->video_unfinished);
}

}  // namespace

void emit_encoding_status(const std::shared_ptr<EventSink>& events, const std::string& dir, const char* status,
                          const std::vector<FinishFailure>& failures) {
  if (!events) return;
  json::Ordered payload = json::Ordered::object();
  payload["dir_name"] = dir;
  payload["status"] = status;
  if (!failures.empty()) payload["error"] = failure_sentences(failures);
  try {
    events->emit("encoding-status", payload);
  } catch (...) {
    // A page that cannot be reached changes nothing about the recording.
  }
}

const char* to_string(RecorderState state) {
  switch (state) {
    case RecorderState::Idle:
      return "idle";
    case RecorderState::Recording:
      return "recording";
    case RecorderState::Stopping:
      return "stopping";
  }
  return "idle";
}

std::string RecorderError::to_string() const {
  switch (kind) {
    case Kind::AlreadyRecording:
      return "Already recording";
    case Kind::NotRecording:
      return "Not recording";
    case Kind::Audio:
      return "Audio error: " + detail;
    case Kind::Storage:
      return "Storage error: " + detail;
  }
  return detail;
}

std::string recorder_error_to_string(const RecorderError& error) {
  return json::Ordered(error.to_string()).dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

std::string CurrentRecording::dir_name() const {
  if (!folder.has_filename()) return {};
  return text::to_valid_utf8(folder.filename().native());
}

std::string folder_safe_app_name(std::string_view app) {
  std::string lower = text::to_lower(text::to_valid_utf8(app));
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    auto u = static_cast<unsigned char>(c);
    if (c == ' ' || c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) {
      out += '-';
    } else if (c == '.' && !out.empty() && out.back() == '.') {
      continue;  // ".." would make the folder unopenable
    } else {
      out += c;
    }
  }
  out.resize(text::utf8_prefix(out, kMaxAppNameBytes).size());
  // A name ending in ".tmp" would be taken for a merge's staging folder and never listed.
  if (out.ends_with(kStagingSuffix)) out[out.size() - 4] = '-';
  return out;
}

std::expected<CurrentRecording, IoError> create_recording_folder(const fs::path& storage_root,
                                                                 const std::optional<std::string>& detected_app,
                                                                 time::Instant now) {
  std::string name = time::format_utc(now, "%Y-%m-%d_%H-%M-%S");
  if (detected_app) {
    name += '_';
    name += folder_safe_app_name(*detected_app);
  }
  const fs::path recordings = storage_root / kRecordingsDir;
  std::error_code ec;
  fs::create_directories(recordings, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  fs::path folder;
  for (int n = 1;; ++n) {
    folder = recordings / (n == 1 ? name : name + "-" + std::to_string(n));
    if (fs::create_directory(folder, ec)) break;
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    if (n > 10000) return std::unexpected(IoError::from_errno(17));
  }
  CurrentRecording rec;
  rec.metadata = new_recording_metadata();
  rec.metadata.created = time::now_utc();
  rec.metadata.detected_app = detected_app;
  rec.folder = fs::absolute(folder, ec);
  if (ec) rec.folder = folder;
  return rec;
}

std::expected<CurrentRecording, IoError> create_recording_folder(const fs::path& storage_root,
                                                                 const std::optional<std::string>& detected_app) {
  return create_recording_folder(storage_root, detected_app, time::now_utc());
}

struct Recorder::CaptureCount {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int running = 0;
};

struct Recorder::BusyFolders {
  mutable std::mutex mutex;
  std::vector<fs::path> folders;

  void add(const fs::path& folder) {
    std::lock_guard g(mutex);
    folders.push_back(folder);
  }
  void remove(const fs::path& folder) {
    std::lock_guard g(mutex);
    std::erase(folders, folder);
  }
};

Recorder::Recorder(RecorderEnvironment env)
    : env_(std::move(env)),
      captures_running_(std::make_shared<CaptureCount>()),
      busy_(std::make_shared<BusyFolders>()) {
  // ffmpeg for the video starts from here; it must end with the application.
  install_helper_job();
  if (!env_.utc_now) env_.utc_now = time::now_utc;
  if (!env_.monotonic_now) env_.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  if (!env_.make_audio) {
    env_.make_audio = [sound = env_.devices.audio](const fs::path& s, const fs::path& m,
                                                   const std::optional<std::string>& sd,
                                                   const std::optional<std::string>& md) {
      return std::make_unique<audio::AudioCapture>(s, m, sd, md, sound);
    };
  }
  if (!env_.make_video) {
    env_.make_video = [screen = env_.devices.screen, ffmpeg = env_.ffmpeg.program](
                          const fs::path& out, const video::VideoSource& source, std::uint32_t fps) {
      video::VideoCaptureDeps deps;
      deps.screen = screen;
      deps.encoder = video::ffmpeg_encoder(ffmpeg);
      return std::make_unique<video::VideoCapture>(out, source, fps, std::move(deps));
    };
  }
  if (!env_.start_thread) env_.start_thread = start_plain_thread;
  if (!env_.finalising) env_.finalising = process_finalise_tracker();
}

std::shared_ptr<Recorder> new_recorder(RecorderEnvironment env) { return std::make_shared<Recorder>(std::move(env)); }

void Recorder::set_on_recording_started(OnRecordingStarted callback) {
  std::lock_guard g(callback_mutex_);
  on_started_ = std::move(callback);
}

video::VideoSource Recorder::source_for(const std::optional<std::string>& mode,
                                        const std::optional<std::string>& title) const {
  if (mode && *mode == "window") return video::VideoSource::window(title.value_or(""));
  return video::VideoSource::screen();
}

std::expected<void, RecorderError> Recorder::begin_recording(const RecordingRequest& req) {
  std::lock_guard state(state_mutex_);
  if (state_ != RecorderState::Idle) return std::unexpected(RecorderError::already_recording());
  paused_->store(false);
  has_video_->store(false);

  auto rec = create_recording_folder(req.storage_root, req.detected_app, env_.utc_now());
  if (!rec) return std::unexpected(RecorderError::storage(rec.error().to_string()));
  // Busy from here until its finalisation ends; a start that fails below gives it back, and
  // takes the folder away again: this start made it, so nothing else is in it, and a recording
  // that never began is none the library should list.
  busy_->add(rec->folder);
  struct Release {
    BusyFolders* busy;
    fs::path folder;
    ~Release() {
      if (!busy) return;
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (ec) logger()->warn("Could not remove {} of a start that failed: {}", folder.string(), ec.message());
      recording_index().forget(folder);
      busy->remove(folder);
    }
  } release{busy_.get(), rec->folder};
  if (auto saved = save_recording_metadata(rec->metadata, rec->folder / kMetadataFile); !saved) {
    return std::unexpected(RecorderError::storage(saved.error().to_string()));
  }

  auto capture =
      env_.make_audio(rec->folder / kSystemWavFile, rec->folder / kMicWavFile, req.system_device_id, req.mic_device_id);
  {
    std::lock_guard cb(callback_mutex_);
    if (on_started_) {
      if (auto session = on_started_(rec->folder)) {
        auto [system_feeder, mic_feeder] = session->take_feeders();
        {
          std::lock_guard live(live_mutex_);
          live_session_ = std::move(session);
        }
        capture->set_taps(std::make_unique<live::LiveTaps>(std::move(system_feeder), std::move(mic_feeder)));
      }
    }
  }

  if (auto started = capture->start(); !started) {
    std::unique_ptr<live::LiveSessionHandle> session;
    {
      std::lock_guard live(live_mutex_);
      session = std::move(live_session_);
    }
    session.reset();  // ends its engine
    capture.reset();
    return std::unexpected(RecorderError::audio(started.error().to_string()));
  }
  {
    std::lock_guard a(audio_mutex_);
    audio_ = std::move(capture);
    gap_keeper_ = std::make_unique<GapKeeper>(
        rec->folder / kMetadataFile, [capture = audio_.get()] { return capture->gaps(); }, env_.gap_check);
  }

  if (req.screen_recording) {
    auto video =
        env_.make_video(rec->folder / kVideoFile, source_for(req.screen_mode, req.window_title), req.frame_rate);
    if (auto started = video->start(); started) {
      std::lock_guard v(video_mutex_);
      video_ = std::move(video);
      has_video_->store(true);
      logger()->info("Screen recording started");
    } else {
      logger()->error("Screen recording requested but FAILED to start: {}", started.error().to_string());
    }
  }

  release.busy = nullptr;
  {
    std::lock_guard c(current_mutex_);
    current_ = std::move(*rec);
  }
  {
    std::lock_guard s(start_mutex_);
    started_at_ = env_.monotonic_now();
  }
  ++recording_serial_;
  state_ = RecorderState::Recording;
  return {};
}

bool Recorder::wait_for_captures_stopped(std::chrono::milliseconds limit) const {
  std::unique_lock g(captures_running_->mutex);
  return captures_running_->changed.wait_for(g, limit, [&] { return captures_running_->running == 0; });
}

std::expected<CurrentRecording, RecorderError> Recorder::end_recording(std::shared_ptr<EventSink> events) {
  auto ended = end_recording_in_full(std::move(events));
  if (!ended) return std::unexpected(ended.error());
  if (ended->storage_error) return std::unexpected(*ended->storage_error);
  return std::move(ended->recording);
}

std::expected<Recorder::Ended, RecorderError> Recorder::end_recording_in_full(std::shared_ptr<EventSink> events) {
  std::lock_guard state(state_mutex_);
  if (state_ != RecorderState::Recording) return std::unexpected(RecorderError::not_recording());
  state_ = RecorderState::Stopping;
  const double elapsed = elapsed_locked();

  Finalization job;
  {
    std::lock_guard a(audio_mutex_);
    job.audio = std::move(audio_);
    job.gap_keeper = std::move(gap_keeper_);
  }
  if (job.audio) job.audio->request_stop();
  // The video and the recording go together, in the video toggle's order: a toggle never finds
  // the recording without its video slot, so it cannot start a capture the stop would miss.
  std::unique_lock v(video_mutex_);
  std::lock_guard c(current_mutex_);
  job.video = std::move(video_);
  v.unlock();
  if (job.video) job.video->request_stop();

  if (!current_) {
    state_ = RecorderState::Idle;
    return std::unexpected(RecorderError::not_recording());
  }
  CurrentRecording rec = std::move(*current_);
  current_.reset();
  rec.metadata.duration_seconds = elapsed;

  // The duration is added to what the file holds now, so facts others wrote meanwhile survive;
  // a file that can no longer be read is rewritten from the record held since the start.
  const fs::path metadata_file = rec.folder / kMetadataFile;
  logger()->debug("Stopping recording {} after {} s", rec.dir_name(), elapsed);
  std::optional<RecorderError> storage_error;
  auto updated = update_recording_metadata(metadata_file, [&](RecordingMetadata& m) { m.duration_seconds = elapsed; });
  if (updated) {
    rec.metadata = std::move(*updated);
  } else {
    auto guard = files::lock_folder(rec.folder);
    if (job.audio) {
      if (auto gaps = recording_gaps(job.audio->gaps()); !gaps.empty()) {
        rec.metadata.has_gaps = true;
        rec.metadata.gaps = std::move(gaps);
      }
    }
    if (auto saved = save_recording_metadata(rec.metadata, metadata_file); !saved) {
      storage_error = RecorderError::storage(saved.error().to_string());
      logger()->error("Could not store the duration of {}: {}", rec.dir_name(), saved.error().to_string());
    }
  }

  job.events = std::move(events);
  job.dir_name = rec.dir_name();
  job.system_wav = rec.folder / kSystemWavFile;
  job.mic_wav = rec.folder / kMicWavFile;
  job.system_m4a = rec.folder / kSystemAudioFile;
  job.mic_m4a = rec.folder / kMicAudioFile;
  job.mixed_m4a = rec.folder / kMixedAudioFile;
  job.metadata = metadata_file;
  job.ffmpeg = env_.ffmpeg;
  job.start_thread = env_.start_thread;
  {
    std::lock_guard live(live_mutex_);
    job.live_session = std::move(live_session_);
  }
  {
    std::lock_guard r(result_mutex_);
    if (job.live_session) {
      auto [sender, receiver] = live::LiveResultChannel::make();
      job.live_result.emplace(std::move(sender));
      live_result_.emplace(std::move(receiver));
    } else {
      live_result_.reset();
    }
  }

  {
    std::lock_guard g(captures_running_->mutex);
    ++captures_running_->running;
  }
  job.captures_stopped = [count = captures_running_] {
    std::lock_guard g(count->mutex);
    --count->running;
    count->changed.notify_all();
  };
  auto shared_job = std::make_shared<Finalization>(std::move(job));
  // Marked before the stop returns, so whoever queues the recording next already sees it.
  auto mark = std::make_shared<FinaliseTracker::Mark>(env_.finalising, rec.folder);
  start_detached(env_.start_thread, "Finalise", [shared_job, mark, busy = busy_, folder = rec.folder]() mutable {
    struct Release {
      BusyFolders& busy;
      const fs::path& folder;
      ~Release() { busy.remove(folder); }
    } release{*busy, folder};
    finalize_recording(std::move(*shared_job));
    mark.reset();
  });

  {
    std::lock_guard s(start_mutex_);
    started_at_.reset();
  }
  paused_->store(false);
  has_video_->store(false);
  state_ = RecorderState::Idle;
  return Ended{std::move(rec), std::move(storage_error)};
}

std::expected<bool, RecorderError> Recorder::toggle_recording_pause() {
  // Decided and applied under one lock: two toggles at once must not leave the flag saying one
  // thing and the captures doing another, nor may a stop come between.
  std::lock_guard state(state_mutex_);
  if (state_ != RecorderState::Recording) return std::unexpected(RecorderError::not_recording());
  bool now_paused = !paused_->load();
  paused_->store(now_paused);
  {
    std::lock_guard a(audio_mutex_);
    if (audio_) audio_->set_paused(now_paused);
  }
  {
    std::lock_guard v(video_mutex_);
    if (video_) video_->set_paused(now_paused);
  }
  logger()->info("Recording {}", now_paused ? "paused" : "resumed");
  return now_paused;
}

std::expected<bool, RecorderError> Recorder::toggle_recording_video(const std::optional<std::string>& screen_mode,
                                                                    const std::optional<std::string>& window_title,
                                                                    std::uint32_t frame_rate) {
  std::uint64_t serial = 0;
  {
    std::lock_guard state(state_mutex_);
    if (state_ != RecorderState::Recording) return std::unexpected(RecorderError::not_recording());
    serial = recording_serial_;
  }
  std::lock_guard v(video_mutex_);
  std::lock_guard c(current_mutex_);
  // A stop (or a stop and the next start) may have come since the check: the toggle was meant
  // for the recording seen then, and only while it still records.
  if (state_ != RecorderState::Recording || recording_serial_ != serial || !current_) {
    return std::unexpected(RecorderError::not_recording());
  }
  if (video_) {
    bool muted = !video_->muted();
    video_->set_muted(muted);
    has_video_->store(!muted);
    logger()->info("Video {}", muted ? "muted (black frames)" : "unmuted");
    return !muted;
  }
  auto video = env_.make_video(current_->folder / kVideoFile, source_for(screen_mode, window_title), frame_rate);
  if (paused_->load()) video->set_paused(true);
  // The audio has run since the start: the video begins with black up to now, so its frames
  // play at the moments they were taken.
  video->set_lead_in(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(elapsed_locked())));
  if (auto started = video->start(); !started) {
    logger()->warn("Failed to start video mid-recording: {}", started.error().to_string());
    return std::unexpected(RecorderError::audio("Video start failed: " + started.error().to_string()));
  }
  video_ = std::move(video);
  has_video_->store(true);
  logger()->info("Video capture started mid-recording");
  return true;
}

RecorderState Recorder::recorder_state() const {
  std::lock_guard g(state_mutex_);
  return state_;
}

double Recorder::elapsed_locked() const {
  std::lock_guard s(start_mutex_);
  if (!started_at_) return 0.0;
  return std::chrono::duration<double>(env_.monotonic_now() - *started_at_).count();
}

double Recorder::recording_elapsed_seconds() const { return elapsed_locked(); }

std::optional<std::string> Recorder::current_recording_dir_name() const {
  auto s = recorder_state();
  if (s != RecorderState::Recording && s != RecorderState::Stopping) return std::nullopt;
  std::lock_guard c(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->dir_name();
}

std::optional<std::string> Recorder::current_detected_app() const {
  std::lock_guard c(current_mutex_);
  if (!current_) return std::nullopt;
  return current_->metadata.detected_app;
}

bool Recorder::is_busy_folder(const fs::path& folder) const {
  std::lock_guard state(state_mutex_);
  std::lock_guard g(busy_->mutex);
  std::error_code ec;
  return std::ranges::any_of(busy_->folders,
                             [&](const fs::path& f) { return f == folder || fs::equivalent(f, folder, ec); });
}

namespace {

enum class Told {
  StoppedSaving,
  NotSavedNow,
  DiskFull,
  NotKeptNow,
  DeviceGone,
  NoDevice,
  MovingToDefault,
  ServerGone,
  ServerStalled,
  NotDeliveredNow,
  RecordedAgain,
  SavedAgain,
  NowFromDefault,
};

// Good news: the track goes on.
bool calm(Told told) { return told == Told::RecordedAgain || told == Told::SavedAgain || told == Told::NowFromDefault; }

// Whether a write failed for want of room, which the user can mend.
bool disk_full(std::string_view detail) {
  const std::string reason = short_reason(detail);
  return reason == "No space left on device" || reason == "Disk quota exceeded";
}

// Why a part stopped saving, in words a user can act on: what the system said, without the
// wrappers and codes around it ("IO error: ", "(os error 13)").
std::string plain_fault(const std::string& error) {
  if (disk_full(error)) return "the disk is full; free some space on it";
  if (error.starts_with("IO error: ")) return "its file could not be written (" + short_reason(error) + ")";
  return error;
}

std::string sentence(Told told, const std::vector<std::string>& parts, const std::string& reason) {
  std::string who;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) who += i + 1 == parts.size() ? " and " : ", ";
    who += parts[i];
  }
  who[0] = static_cast<char>(who[0] - 'a' + 'A');
  const bool one = parts.size() == 1;
  const std::string is = one ? " is " : " are ";
  const std::string not_recorded = who + is + "not being recorded: ";
  const std::string not_saved = who + is + "not being saved: ";
  const std::string goes_on = one ? "it goes on by itself" : "they go on by themselves";
  switch (told) {
    case Told::StoppedSaving:
      return who + " stopped saving: " + reason;
    case Told::NotSavedNow:
      return not_saved + (one ? "its file cannot" : "their files cannot") + " be written (" + short_reason(reason) +
             "); saving goes on by itself once it can";
    case Told::DiskFull:
      return not_saved + "the disk is full. Free some space on it; saving goes on by itself once there is room";
    case Told::NotKeptNow:
      return not_saved + "the computer is too busy to keep up; saving goes on by itself once it catches up";
    case Told::DeviceGone: {
      return not_recorded + (one ? "its" : "their") + " device \"" + reason + "\" went away; " + goes_on +
             " when the device is back";
    }
    case Told::NoDevice:
      return not_recorded + "there is no " + reason + "; " + goes_on + " when one is connected";
    case Told::MovingToDefault:
      return who + is + "moving to the new default device";
    case Told::ServerGone:
      return not_recorded + "the sound server went away; " + goes_on + " when the server is back";
    case Told::ServerStalled:
      return not_recorded + "the sound server stopped delivering sound; " + goes_on + " when it delivers again";
    case Told::NotDeliveredNow:
      return not_recorded + "the sound server is not delivering " + (one ? "its" : "their") + " sound; " + goes_on +
             " when it does";
    case Told::RecordedAgain:
      return who + is + "recorded again";
    case Told::SavedAgain:
      return who + is + "saved again";
    case Told::NowFromDefault:
      return who + is + "now recorded from the new default device";
  }
  return who;
}

struct Group {
  Told told;
  std::string reason;
  std::vector<std::string> parts;
};

// What is told of the recording in progress, in the order it is told: parts told the same are
// told together, in the order the first of them is told.
std::vector<Group> saving_groups(const std::vector<audio::TrackFault>& faults, const std::vector<audio::TrackGap>& gaps,
                                 const std::optional<std::string>& video_failure, double elapsed) {
  std::vector<Group> groups;
  auto add = [&](Told told, const char* part, const std::string& reason) {
    auto same = std::ranges::find_if(groups, [&](const Group& g) { return g.told == told && g.reason == reason; });
    if (same == groups.end()) same = groups.insert(groups.end(), Group{told, reason, {}});
    same->parts.emplace_back(part);
  };
  using audio::GapCause;
  using audio::Track;
  for (auto [track, part] : {std::pair{Track::System, "system audio"}, {Track::Mic, "microphone"}}) {
    // A track that is over says only that.
    if (auto fault = std::ranges::find(faults, track, &audio::TrackFault::track); fault != faults.end()) {
      add(Told::StoppedSaving, part, plain_fault(fault->error.to_string()));
      continue;
    }
    bool open = false;
    for (GapCause cause : {GapCause::ServerLost, GapCause::ServerStalled, GapCause::DeviceLost,
                           GapCause::DefaultChanged, GapCause::NotDelivered, GapCause::NotSaved, GapCause::NotKept}) {
      auto gap = std::ranges::find_if(
          gaps, [&](const audio::TrackGap& g) { return g.track == track && g.cause == cause && !g.end_seconds; });
      if (gap == gaps.end()) continue;
      open = true;
      switch (cause) {
        case GapCause::ServerLost:
          add(Told::ServerGone, part, {});
          break;
        case GapCause::ServerStalled:
          add(Told::ServerStalled, part, {});
          break;
        case GapCause::DeviceLost:
          // Without a device to name, there is none of its kind to follow.
          if (gap->detail.empty() || gap->detail == audio::kNoMicrophoneDetail) {
            add(Told::NoDevice, part, track == Track::Mic ? "microphone" : "sound output");
          } else {
            add(Told::DeviceGone, part, gap->detail);
          }
          break;
        case GapCause::DefaultChanged:
          add(Told::MovingToDefault, part, {});
          break;
        case GapCause::NotDelivered:
          add(Told::NotDeliveredNow, part, {});
          break;
        case GapCause::NotSaved:
          if (disk_full(gap->detail)) {
            add(Told::DiskFull, part, {});
          } else {
            add(Told::NotSavedNow, part, gap->detail);
          }
          break;
        case GapCause::NotKept:
          add(Told::NotKeptNow, part, {});
          break;
      }
    }
    if (open) continue;
    const audio::TrackGap* last = nullptr;
    for (const auto& g : gaps) {
      if (g.track == track && g.end_seconds && (!last || *g.end_seconds >= *last->end_seconds)) last = &g;
    }
    if (last && elapsed - *last->end_seconds < kToldAgainSeconds) {
      const bool saving = last->cause == GapCause::NotSaved || last->cause == GapCause::NotKept;
      add(saving                                    ? Told::SavedAgain
          : last->cause == GapCause::DefaultChanged ? Told::NowFromDefault
                                                    : Told::RecordedAgain,
          part, {});
    }
  }
  if (video_failure) add(Told::StoppedSaving, "video", plain_fault(*video_failure));
  return groups;
}

}  // namespace

std::optional<std::string> saving_text(const std::vector<audio::TrackFault>& faults,
                                       const std::vector<audio::TrackGap>& gaps,
                                       const std::optional<std::string>& video_failure, double elapsed) {
  auto groups = saving_groups(faults, gaps, video_failure, elapsed);
  if (groups.empty()) return std::nullopt;
  std::string out;
  for (const auto& g : groups) {
    if (!out.empty()) out += "; ";
    out += sentence(g.told, g.parts, g.reason);
  }
  return out;
}

bool saving_text_is_calm(const std::vector<audio::TrackFault>& faults, const std::vector<audio::TrackGap>& gaps,
                         const std::optional<std::string>& video_failure, double elapsed) {
  auto groups = saving_groups(faults, gaps, video_failure, elapsed);
  return !groups.empty() && std::ranges::all_of(groups, [](const Group& g) { return calm(g.told); });
}

std::vector<RecordingGap> recording_gaps(const std::vector<audio::TrackGap>& gaps) {
  std::vector<RecordingGap> out;
  for (const auto& g : gaps) {
    // A hold that kept everything until the disk took it again cost nothing.
    if (g.end_seconds && *g.end_seconds <= g.start_seconds) continue;
    out.push_back({g.track == audio::Track::System ? "system" : "mic", std::string(audio::gap_cause_name(g.cause)),
                   g.detail, g.start_seconds, g.end_seconds});
  }
  return out;
}

std::optional<double> recording_length(const FinalizeOutcome& outcome) {
  if (!outcome.longest_track || *outcome.longest_track <= 0) return std::nullopt;
  return outcome.longest_track;
}

std::vector<RecordingGap> finished_gaps(std::vector<RecordingGap> gaps, const TrackLengths& tracks) {
  const double longest = std::max(tracks.system.value_or(0.0), tracks.mic.value_or(0.0));
  for (auto [name, length] : {std::pair{"system", tracks.system}, {"mic", tracks.mic}}) {
    if (!length) continue;
    for (auto& g : gaps) {
      if (g.track == name && !g.end_seconds) g.end_seconds = std::max(g.start_seconds, *length);
    }
    if (longest - *length <= kShortTrackTolerance) continue;
    // A gap that reaches the end already says why the track holds nothing there.
    const bool told = std::ranges::any_of(gaps, [&](const RecordingGap& g) {
      return g.track == name && g.start_seconds <= *length && *g.end_seconds >= longest - kShortTrackTolerance;
    });
    if (!told)
      gaps.push_back({name, std::string(audio::gap_cause_name(audio::GapCause::NotDelivered)), "", *length, longest});
  }
  return gaps;
}

GapKeeper::GapKeeper(fs::path metadata, std::function<std::vector<audio::TrackGap>()> read,
                     std::chrono::nanoseconds period)
    : metadata_(std::move(metadata)), read_(std::move(read)), period_(period) {
  thread_ = std::jthread([this](std::stop_token stop) {
    platform::set_current_thread_name("kivo-gaps");
    std::mutex sleep_mutex;
    std::condition_variable_any woken;
    try {
      // A stop wakes it for one last look.
      for (bool last = false; !last;) {
        {
          std::unique_lock g(sleep_mutex);
          woken.wait_for(g, stop, period_, [] { return false; });
        }
        last = stop.stop_requested();
        look();
      }
    } catch (const std::exception& e) {
      logger()->error("The gap keeper of {} failed: {}", metadata_.parent_path().string(), e.what());
    }
  });
}

GapKeeper::~GapKeeper() { stop(); }

void GapKeeper::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::vector<RecordingGap> GapKeeper::stored() const {
  std::lock_guard g(mutex_);
  return stored_;
}

void GapKeeper::look() {
  auto gaps = recording_gaps(read_());
  {
    std::lock_guard g(mutex_);
    if (gaps == stored_) return;
  }
  auto saved = update_recording_metadata(metadata_, [&](RecordingMetadata& m) {
    m.has_gaps = !gaps.empty();
    m.gaps = gaps.empty() ? std::nullopt : std::optional(gaps);
  });
  std::lock_guard g(mutex_);
  if (!saved) {
    if (!refused_) {
      logger()->warn("The gaps of {} cannot be stored yet: {}", metadata_.parent_path().string(),
                     saved.error().to_string());
    }
    refused_ = true;
    return;
  }
  refused_ = false;
  stored_ = std::move(gaps);
}

Recorder::SavingState Recorder::saving_state() const {
  SavingState state;
  {
    std::lock_guard a(audio_mutex_);
    if (audio_) {
      state.faults = audio_->faults();
      state.gaps = audio_->gaps();
    }
  }
  {
    std::lock_guard v(video_mutex_);
    if (video_) {
      if (auto failure = video_->failure()) state.video_failure = failure->to_string();
    }
  }
  state.elapsed = elapsed_locked();
  return state;
}

std::optional<std::string> Recorder::saving_error() const {
  auto s = saving_state();
  return saving_text(s.faults, s.gaps, s.video_failure, s.elapsed);
}

std::optional<SavingNews> Recorder::saving_news() const {
  auto s = saving_state();
  auto text = saving_text(s.faults, s.gaps, s.video_failure, s.elapsed);
  if (!text) return std::nullopt;
  return SavingNews{std::move(*text), saving_text_is_calm(s.faults, s.gaps, s.video_failure, s.elapsed)};
}

bool Recorder::has_live_session() const {
  std::lock_guard l(live_mutex_);
  return live_session_ != nullptr;
}

bool Recorder::live_engine_running() const {
  std::lock_guard l(live_mutex_);
  return live_session_ != nullptr && live_session_->engine_running();
}

std::optional<live::LiveResultChannel::Receiver> Recorder::take_live_result_receiver() {
  std::lock_guard r(result_mutex_);
  auto out = std::move(live_result_);
  live_result_.reset();
  return out;
}

std::shared_ptr<live::LiveSessionShared> Recorder::live_session_shared() const {
  std::lock_guard l(live_mutex_);
  return live_session_ ? live_session_->shared() : nullptr;
}

FinishFailure no_audio_failure() { return {"no audio", "was recorded", "the work files hold no sound"}; }

FinalizeOutcome finalize_recording(Finalization job) {
  FinalizeOutcome outcome;
  emit_encoding_status(job.events, job.dir_name, "encoding");
  std::vector<FinishFailure> audio_failures, video_failures;

  std::vector<RecordingGap> gaps;
  if (job.audio) {
    if (auto stopped = job.audio->stop(); !stopped) {
      logger()->warn("Audio capture stop failed: {}", stopped.error().to_string());
      audio_failures.push_back({"the audio capture", "did not end cleanly", stopped.error().to_string()});
      outcome.audio_failed = true;
    }
    // Stored once more with what the stop told, before the long encoding.
    if (job.gap_keeper) job.gap_keeper->stop();
    gaps = recording_gaps(job.audio->gaps());
    job.gap_keeper.reset();
    job.audio.reset();
  }

  if (job.live_session) {
    auto session = std::make_shared<std::unique_ptr<live::LiveSessionHandle>>(std::move(job.live_session));
    auto sender = std::make_shared<std::optional<live::LiveResultChannel::Sender>>(std::move(job.live_result));
    start_detached(job.start_thread, "Live finish",
                   [session, sender] { live::finish_live_session_thread(std::move(*session), std::move(*sender)); });
  }

  const fs::path folder = job.metadata.parent_path();
  const fs::path video_work = video::video_work_path(folder / kVideoFile);
  if (job.video) {
    if (auto stopped = job.video->stop(); stopped) {
      logger()->info("Screen recording stopped");
    } else {
      // The audio is whole without it: the recording completes, and says what became of the video.
      logger()->warn("Screen recording stop failed: {}", stopped.error().to_string());
      const bool left = regular_file(video_work);
      video_failures.push_back({"the video", left ? "could not be made playable" : "could not be recorded whole",
                                stopped.error().to_string()});
      outcome.video_failed = left;
    }
    // Told only of a video that plays; one whose encoder failed part-way plays up to there.
    if (auto made = video::read_mp4_video(job.video->output_path()); made && made->plays()) {
      write_video_facts(job.metadata, job.video->output_size().value_or(made->size), job.video->frame_rate());
    }
    job.video.reset();
  }
  if (job.captures_stopped) std::exchange(job.captures_stopped, nullptr)();

  auto encoded =
      encode_recording_audio(job.system_wav, job.mic_wav, job.system_m4a, job.mic_m4a, job.mixed_m4a, job.ffmpeg);
  audio_failures.insert(audio_failures.end(), encoded.failures.begin(), encoded.failures.end());
  outcome.audio_failed = outcome.audio_failed || encoded.audio_failed;
  outcome.no_audio = encoded.no_audio;
  outcome.longest_track = encoded.longest_track;
  outcome.tracks = encoded.tracks;
  if (encoded.no_audio) {
    mark_no_audio(folder);
  } else {
    write_track_facts(job.metadata, recording_length(encoded), finished_gaps(std::move(gaps), encoded.tracks));
  }
  if (!outcome.audio_failed) mark_kept_work_files(job);
  record_unfinished(job, outcome.no_audio ? std::vector<FinishFailure>{} : audio_failures,
                    outcome.video_failed ? video_failures : std::vector<FinishFailure>{});

  outcome.failures = std::move(audio_failures);
  outcome.failures.insert(outcome.failures.end(), video_failures.begin(), video_failures.end());
  emit_encoding_status(job.events, job.dir_name, outcome.audio_failed ? "failed" : "complete", outcome.failures);
  return outcome;
}

void mark_no_audio(const fs::path& folder, const std::optional<RecordingMetadata>& fallback) {
  const fs::path file = folder / kMetadataFile;
  auto change = [](RecordingMetadata& m) {
    m.encoding_error = kNoAudioRecorded;
    m.duration_seconds = 0.0;
  };
  if (update_recording_metadata(file, change) || !fallback) return;
  auto guard = files::lock_folder(folder);
  if (files::exists(file)) return;  // there but unreadable: not ours to replace
  RecordingMetadata m = *fallback;
  change(m);
  (void)save_recording_metadata(m, file);
}

namespace {

// One track's work file and encoding, as the encoding step sees them.
struct TrackWork {
  const fs::path& wav;
  const fs::path& m4a;
  bool present = false;           // the work file exists
  std::optional<double> seconds;  // what it holds in whole frames; none when it cannot be read
  bool failed = false;            // a step that read it failed, so it stays
  // A work file without a single frame is not encoded: its "encoding" would be an empty M4A
  // that lasts 0 s and that no player can open.
  bool encodable() const { return present && (!seconds || *seconds > 0); }
  bool empty() const { return present && seconds && *seconds <= 0; }
};

// Measures a work file by its size, bringing a header that fell behind up to date first, so
// the encoding reads every frame the file holds.
std::optional<double> measure_work_file(const fs::path& wav, std::string& error) {
  auto content = audio::repair_wav_lengths(wav);
  if (content) {
    if (content->repaired) {
      logger()->warn("{}: its header did not count all its samples; it now says {:.2f} s", file_name(wav),
                     content->seconds());
    }
    return content->seconds();
  }
  // Not a layout we can mend: what its header says is all a reader will take from it anyway.
  auto length = audio::wav_duration(wav);
  if (length) return *length;
  error = "the length of " + file_name(wav) + " cannot be read: " + length.error().to_string();
  return std::nullopt;
}

}  // namespace

FinalizeOutcome encode_recording_audio(const fs::path& system_wav, const fs::path& mic_wav, const fs::path& system_m4a,
                                       const fs::path& mic_m4a, const fs::path& mixed_m4a,
                                       const audio::FfmpegEnv& ffmpeg, EncodeMode mode) {
  FinalizeOutcome outcome;
  // A link or a pipe in a work file's place is not ours to hand to ffmpeg, nor to delete.
  TrackWork system{system_wav, system_m4a, regular_file(system_wav), std::nullopt, false};
  TrackWork mic{mic_wav, mic_m4a, regular_file(mic_wav), std::nullopt, false};
  bool mix_failed = false;
  auto failed = [&](bool& flag, const char* line, FinishFailure failure) {
    flag = true;
    logger()->warn("{}{}", line, failure.detail);
    outcome.failures.push_back(std::move(failure));
    outcome.audio_failed = true;
  };
  const char* kEncoded = "could not be encoded";
  const char* kUnmatched = "does not match its work file";

  std::string system_unmeasured, mic_unmeasured;
  if (system.present) system.seconds = measure_work_file(system_wav, system_unmeasured);
  if (mic.present) mic.seconds = measure_work_file(mic_wav, mic_unmeasured);
  for (const TrackWork* t : {&system, &mic}) {
    if (t->encodable() && t->seconds)
      outcome.longest_track = std::max(outcome.longest_track.value_or(0.0), *t->seconds);
  }
  if (system.present) outcome.tracks.system = system.seconds;
  if (mic.present) outcome.tracks.mic = mic.seconds;
  if (!system.encodable() && !mic.encodable() && !files::exists(system_m4a) && !files::exists(mic_m4a)) {
    // Nothing to encode and nothing encoded earlier: the recording has no sound at all. The work
    // files stay; they are all there is of it.
    outcome.no_audio = true;
    outcome.audio_failed = true;
    outcome.failures.push_back(no_audio_failure());
    logger()->warn("{}", kNoAudioRecorded);
    return outcome;
  }
  const bool both = system.encodable() && mic.encodable();

  // Why an encoding cannot stand in for what it was made from; none when it can.
  auto system_mismatch = [&] { return length_mismatch(system_m4a, *system.seconds, file_name(system_wav), ffmpeg); };
  auto mic_mismatch = [&] { return length_mismatch(mic_m4a, *mic.seconds, file_name(mic_wav), ffmpeg); };
  auto mix_mismatch = [&] {
    const bool system_longer = *system.seconds >= *mic.seconds;
    return length_mismatch(mixed_m4a, std::max(*system.seconds, *mic.seconds),
                           "the longer WAV " + file_name(system_longer ? system_wav : mic_wav), ffmpeg);
  };

  bool reuse = false;
  if (mode == EncodeMode::KeepMatchingEncodings) {
    // Encodings a cut-short finalisation completed stand, when each holds all of its WAV.
    auto holds = [](const TrackWork& t, const auto& mismatch) {
      return !t.encodable() || (t.seconds && files::exists(t.m4a) && !mismatch());
    };
    reuse = holds(system, system_mismatch) && holds(mic, mic_mismatch) &&
            (!both || (files::exists(mixed_m4a) && !mix_mismatch()));
  }
  outcome.reused = reuse;

  if (!reuse) {
    // The three encodes read the WAVs only, so they run side by side; their failures are told
    // in the order the tracks have always been told, whichever ended first.
    std::optional<audio::AudioError> system_error, mic_error, mix_error;
    std::vector<std::function<void()>> encodes;
    if (system.encodable()) {
      encodes.emplace_back([&] {
        if (auto r = audio::encode_m4a(system_wav, system_m4a, ffmpeg); !r) system_error = r.error();
      });
    }
    if (mic.encodable()) {
      encodes.emplace_back([&] {
        if (auto r = audio::encode_m4a(mic_wav, mic_m4a, ffmpeg); !r) mic_error = r.error();
      });
    }
    if (both) {
      encodes.emplace_back([&] {
        if (auto r = audio::mix_to_m4a(system_wav, mic_wav, mixed_m4a, ffmpeg); !r) mix_error = r.error();
      });
    }
    parallel::run_bounded(encodes, ffmpeg.side_by_side);
    outcome.encoded = !encodes.empty();
    if (system_error) {
      failed(system.failed,
             "System M4A encoding failed (WAV preserved): ", {"the system audio", kEncoded, system_error->to_string()});
    }
    if (mic_error) {
      failed(mic.failed,
             "Mic M4A encoding failed (WAV preserved): ", {"the microphone audio", kEncoded, mic_error->to_string()});
    }
    if (mix_error) {
      failed(mix_failed,
             "Mixed M4A encoding failed (WAVs preserved): ", {"the mixed audio", kEncoded, mix_error->to_string()});
    }
  }

  // An encoding that "succeeded" may still hold less than its WAV (one that misread the WAV's
  // length, or wrote nothing): each must last as long as what it was made from.
  if (system.present && !system.seconds) {
    failed(system.failed,
           "System WAV cannot be measured (kept): ", {"the system work file", "cannot be measured", system_unmeasured});
  }
  if (mic.present && !mic.seconds) {
    failed(mic.failed,
           "Mic WAV cannot be measured (kept): ", {"the microphone work file", "cannot be measured", mic_unmeasured});
  }
  if (!reuse) {
    if (system.encodable() && system.seconds && !system.failed) {
      if (auto wrong = system_mismatch()) {
        failed(system.failed,
               "System M4A does not match its WAV (WAV preserved): ", {"the system audio", kUnmatched, *wrong});
      }
    }
    if (mic.encodable() && mic.seconds && !mic.failed) {
      if (auto wrong = mic_mismatch()) {
        failed(mic.failed,
               "Mic M4A does not match its WAV (WAV preserved): ", {"the microphone audio", kUnmatched, *wrong});
      }
    }
    if (both && !mix_failed) {
      if (!system.seconds || !mic.seconds) {
        mix_failed = true;  // already told above
      } else if (auto wrong = mix_mismatch()) {
        failed(mix_failed, "Mixed M4A does not match the WAVs (WAVs preserved): ",
               {"the mixed audio", "does not match the work files", *wrong});
      }
    }
  }

  // A work file goes only when its own encoding is on disk with content and its length: an
  // ffmpeg that "succeeded" without writing it all must not cost the user the recording. A work
  // file without a frame goes with the other track's, once that one is safe.
  if (files::exists(system_m4a) || system.empty()) {
    const bool mix_ok = !mix_failed && (!both || non_empty_file(mixed_m4a));
    const bool system_ok = system.encodable() && !system.failed && non_empty_file(system_m4a);
    const bool mic_ok = mic.encodable() && !mic.failed && non_empty_file(mic_m4a);
    const bool drop_system = system.present && mix_ok && (system_ok || (system.empty() && mic_ok));
    const bool drop_mic = mic.present && mix_ok && (mic_ok || (mic.empty() && system_ok));
    // Until the encodings are on the disk the work files are the only copy of the sound: a power
    // cut after their removal must not find the encodings' data or their names still in memory.
    std::vector<fs::path> safe;
    if (drop_system || drop_mic) {
      if (system_ok) safe.push_back(system_m4a);
      if (mic_ok) safe.push_back(mic_m4a);
      if (both) safe.push_back(mixed_m4a);
    }
    if (auto flushed = flush_encodings(safe); !flushed) {
      logger()->warn("The encodings could not be flushed to the disk (work files kept): {}", flushed.error());
      outcome.failures.push_back({"the encodings", "could not be flushed to the disk", flushed.error()});
      outcome.audio_failed = true;
    } else {
      std::error_code ec;
      if (drop_system) fs::remove(system_wav, ec);
      if (drop_mic) fs::remove(mic_wav, ec);
    }
  }
  return outcome;
}

}  // namespace kivo
