#pragma once
// The recorder: the one owner of the recording in progress. It turns a start into a folder
// with its metadata.json, two audio tracks, optional video and an optional live session; it
// pauses and mutes; and its stop hands everything to a finalise thread that encodes the tracks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/ffmpeg.h"
#include "events.h"
#include "live/session_handle.h"
#include "platform/devices.h"
#include "storage/finalising.h"
#include "storage/metadata.h"
#include "util/io_error.h"
#include "util/time.h"
#include "video/capture.h"

namespace kivo {

enum class RecorderState : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };
// "idle", "recording", "stopping".
const char* to_string(RecorderState state);

struct RecorderError {
  enum class Kind { AlreadyRecording, NotRecording, Audio, Storage };
  Kind kind = Kind::NotRecording;
  std::string detail;

  static RecorderError already_recording() { return {Kind::AlreadyRecording, {}}; }
  static RecorderError not_recording() { return {Kind::NotRecording, {}}; }
  static RecorderError audio(std::string d) { return {Kind::Audio, std::move(d)}; }
  static RecorderError storage(std::string d) { return {Kind::Storage, std::move(d)}; }
  // "Already recording", "Not recording", "Audio error: ...", "Storage error: ...".
  std::string to_string() const;
  bool operator==(const RecorderError&) const = default;
};

// The error as the pages receive it: a JSON string of its display text.
std::string recorder_error_to_string(const RecorderError& error);

struct CurrentRecording {
  RecordingMetadata metadata;
  std::filesystem::path folder;
  // The folder's last component as text (unrepresentable bytes replaced).
  std::string dir_name() const;
};

// Makes the folder of a new recording under storage_root/recordings, named from the UTC time
// and the detected application ("2025-03-07_14-05-09_microsoft-teams"). A name that is taken
// gets "-2", "-3", ... so two recordings never share a folder.
std::expected<CurrentRecording, IoError> create_recording_folder(const std::filesystem::path& storage_root,
                                                                 const std::optional<std::string>& detected_app,
                                                                 time::Instant now);
std::expected<CurrentRecording, IoError> create_recording_folder(const std::filesystem::path& storage_root,
                                                                 const std::optional<std::string>& detected_app);

// The folder-name form of an application's name: lower-cased, separators and spaces as "-",
// no control characters or "..", at most 64 bytes.
std::string folder_safe_app_name(std::string_view app);

struct RecordingRequest {
  std::filesystem::path storage_root;
  std::optional<std::string> detected_app;
  std::optional<std::string> system_device_id;
  std::optional<std::string> mic_device_id;
  bool screen_recording = false;
  std::optional<std::string> screen_mode;
  std::optional<std::string> window_title;
  std::uint32_t frame_rate = 12;
};

using OnRecordingStarted = std::function<std::unique_ptr<live::LiveSessionHandle>(const std::filesystem::path& folder)>;

// What the recorder works with. The devices come from whoever puts the application together
// (platform::system_devices() in the application, fakes in tests); empty members take the
// system clocks and captures on those devices.
struct RecorderEnvironment {
  platform::Devices devices;
  // The ffmpeg that encodes the tracks at the end and, in the default video capture, the video.
  audio::FfmpegEnv ffmpeg;
  std::function<time::Instant()> utc_now;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<std::unique_ptr<audio::AudioCapture>(
      const std::filesystem::path& system_wav, const std::filesystem::path& mic_wav,
      const std::optional<std::string>& system_device, const std::optional<std::string>& mic_device)>
      make_audio;
  std::function<std::unique_ptr<video::VideoCapture>(const std::filesystem::path& output,
                                                     const video::VideoSource& source, std::uint32_t frame_rate)>
      make_video;
  // Runs a body on a new detached thread; throws std::system_error when none can be had.
  std::function<void(std::function<void()>)> start_thread;
  // Marked from each stop until its finalise thread has ended; the process's own when empty.
  std::shared_ptr<FinaliseTracker> finalising;
  // How often the gaps of the recording in progress are looked at and stored (GapKeeper).
  std::chrono::nanoseconds gap_check{std::chrono::milliseconds(200)};
};

// Stores the gaps of the recording in progress in its metadata.json as they begin and end, so a
// kill, a crash or a power cut keeps every gap told a period before it. It looks on a thread of
// its own: the capture's threads never wait for the disk. A write that fails (a full disk) is
// made again at the next look. `read` is called on that thread only, and not after stop().
class GapKeeper {
 public:
  GapKeeper(std::filesystem::path metadata, std::function<std::vector<audio::TrackGap>()> read,
            std::chrono::nanoseconds period);
  GapKeeper(const GapKeeper&) = delete;
  GapKeeper& operator=(const GapKeeper&) = delete;
  ~GapKeeper();
  // One last look, then the thread ends.
  void stop();
  // The gaps as the file took them last.
  std::vector<RecordingGap> stored() const;

 private:
  void look();
  std::filesystem::path metadata_;
  std::function<std::vector<audio::TrackGap>()> read_;
  std::chrono::nanoseconds period_;
  mutable std::mutex mutex_;
  std::vector<RecordingGap> stored_;
  bool refused_ = false;  // the last write failed; told once until one succeeds
  std::jthread thread_;
};

// Seconds each track's work file holds; none for a file that is not there or cannot be measured.
struct TrackLengths {
  std::optional<double> system;
  std::optional<double> mic;
  bool operator==(const TrackLengths&) const = default;
};

// A track may end this much before the other without lacking anything: the two stop within a
// poll of each other.
inline constexpr double kShortTrackTolerance = 0.25;

// The gaps of finished tracks: one still open ends where its track ends, and a track that holds
// less than the longer one lacks the call's end, a gap of cause "not_delivered" (sound the server
// never delivered, or the writer never took), so neither the stored length nor `has_gaps` hides a
// short track.
std::vector<RecordingGap> finished_gaps(std::vector<RecordingGap> gaps, const TrackLengths& tracks);

// What a finalisation reports in its "encoding-status" event after "encoding".
struct FinalizeOutcome {
  std::vector<FinishFailure> failures;  // capture and encoding failures, in the order they happened
  bool audio_failed = false;            // whether any of them cost audio; the video alone does not
  bool video_failed = false;            // the video is not finished (it stays in its work file)
  bool no_audio = false;                // neither track holds a single frame: there is nothing to encode
  bool encoded = false;                 // ffmpeg was run to encode (not only to measure)
  bool reused = false;                  // encodings made before were found whole and kept
  std::optional<double> longest_track;  // seconds the longer track's work file holds
  TrackLengths tracks;                  // what each work file holds
};

// How long after a gap ended the pages are told that its track is recorded (or saved) again.
inline constexpr double kToldAgainSeconds = 10.0;

// What the pages are told of the recording in progress: what has stopped being saved for good
// (`faults`, the video's failure), the tracks whose sound is not recorded or saved now (the open
// gaps) and how they go on, and the tracks recorded again after a gap that ended less than
// kToldAgainSeconds before `elapsed` (seconds on the recording's timeline). None when there is
// nothing to tell. Parts told the same are told together, always system audio, microphone, video
// in that order.
std::optional<std::string> saving_text(const std::vector<audio::TrackFault>& faults,
                                       const std::vector<audio::TrackGap>& gaps,
                                       const std::optional<std::string>& video_failure, double elapsed);
// What saving_text tells, and whether it is good news only (tracks recorded or saved again, or
// from the new default device), which the pages show calmly, not as an alert.
struct SavingNews {
  std::string text;
  bool calm = false;
  bool operator==(const SavingNews&) const = default;
};
// Whether that text is good news only.
bool saving_text_is_calm(const std::vector<audio::TrackFault>& faults, const std::vector<audio::TrackGap>& gaps,
                         const std::optional<std::string>& video_failure, double elapsed);

// The gaps as the recording's metadata keeps them: those that cost sound, in the order they began.
std::vector<RecordingGap> recording_gaps(const std::vector<audio::TrackGap>& gaps);

// A recording's length, on every path that finishes one: what its longer track holds (the gaps are
// silence inside the tracks, so they keep the call's length). None when neither track holds sound.
std::optional<double> recording_length(const FinalizeOutcome& outcome);

// kNoAudioRecorded (storage/finalising.h) as a failure to tell.
FinishFailure no_audio_failure();

enum class EncodeMode {
  Fresh,                  // encode every track
  KeepMatchingEncodings,  // encodings already there that hold all of their WAV are kept as they are
};

// Threads: every member may be called from any thread (the commands' pool), never from the GTK
// main thread for begin_recording and end_recording. begin_recording blocks while it makes the
// folder, writes metadata.json and opens both sound devices (each request to the sound server
// is limited to a few seconds); the callback of set_on_recording_started runs on that thread
// while the recorder holds its state lock, so it must not call the recorder. end_recording
// blocks only for the metadata.json update (which waits for the folder's lock): the captures end
// and the tracks are encoded on a detached finalise thread. The toggles and the accessors only
// set or read flags under short locks; toggle_recording_video starts a video capture thread
// without waiting for it.
class Recorder {
 public:
  explicit Recorder(RecorderEnvironment env);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void set_on_recording_started(OnRecordingStarted callback);

  std::expected<void, RecorderError> begin_recording(const RecordingRequest& request);
  // Stops at once; the captures end and the tracks are encoded on a finalise thread, which
  // reports "encoding-status" to `events` when given. A metadata.json that cannot be written
  // still lets the recording finish; the storage error is returned.
  std::expected<CurrentRecording, RecorderError> end_recording(std::shared_ptr<EventSink> events);
  // The same stop, answering the stopped recording also when its metadata.json could not be
  // written (with that error beside it): the recording has stopped either way, and what follows
  // a stop must still happen. Fails only with "Not recording".
  struct Ended {
    CurrentRecording recording;
    std::optional<RecorderError> storage_error;
  };
  std::expected<Ended, RecorderError> end_recording_in_full(std::shared_ptr<EventSink> events);

  std::expected<bool, RecorderError> toggle_recording_pause();
  std::expected<bool, RecorderError> toggle_recording_video(const std::optional<std::string>& screen_mode,
                                                            const std::optional<std::string>& window_title,
                                                            std::uint32_t frame_rate);

  RecorderState recorder_state() const;
  double recording_elapsed_seconds() const;
  std::optional<std::string> current_recording_dir_name() const;
  std::optional<std::string> current_detected_app() const;
  bool has_live_session() const;
  // A live session whose engine still gives live text: false once it died during the call.
  bool live_engine_running() const;
  std::optional<live::LiveResultChannel::Receiver> take_live_result_receiver();
  std::shared_ptr<live::LiveSessionShared> live_session_shared() const;

  // Whether this folder is the recording being made or one still being finalised, so work on
  // the storage root (the start-up recovery) leaves it alone. Waits for a start or stop in
  // progress to finish first, so a folder it is creating is counted.
  bool is_busy_folder(const std::filesystem::path& folder) const;
  // The sound server and display this recorder captures from (the device and window lists).
  const platform::Devices& devices() const { return env_.devices; }

  bool paused() const { return paused_->load(); }
  bool has_video() const { return has_video_->load(); }
  // What of the recording in progress is not recorded or saved, and why, as the pages show it
  // (saving_text), and which tracks are recorded again; none while everything is saved and when
  // nothing is recorded. The recording itself goes on with what can still be saved.
  std::optional<std::string> saving_error() const;
  // The same with whether it is good news only, read at one moment.
  std::optional<SavingNews> saving_news() const;

  // Waits until every stopped recording's captures have ended and their WAV files are closed
  // (encoding may still run). False when `limit` passed first.
  bool wait_for_captures_stopped(std::chrono::milliseconds limit) const;

 private:
  double elapsed_locked() const;
  struct SavingState {
    std::vector<audio::TrackFault> faults;
    std::vector<audio::TrackGap> gaps;
    std::optional<std::string> video_failure;
    double elapsed = 0;
  };
  SavingState saving_state() const;
  video::VideoSource source_for(const std::optional<std::string>& mode, const std::optional<std::string>& title) const;

  RecorderEnvironment env_;
  mutable std::mutex state_mutex_;
  // Changed under the state lock only; read without it where that lock cannot be taken.
  std::atomic<RecorderState> state_{RecorderState::Idle};
  std::atomic<std::uint64_t> recording_serial_{0};  // which recording the state is about
  mutable std::mutex current_mutex_;
  std::optional<CurrentRecording> current_;
  mutable std::mutex start_mutex_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> has_video_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex audio_mutex_;
  std::unique_ptr<audio::AudioCapture> audio_;
  std::unique_ptr<GapKeeper> gap_keeper_;  // reads audio_, so it goes first
  mutable std::mutex video_mutex_;
  std::unique_ptr<video::VideoCapture> video_;
  mutable std::mutex live_mutex_;
  std::unique_ptr<live::LiveSessionHandle> live_session_;
  std::mutex callback_mutex_;
  OnRecordingStarted on_started_;
  std::mutex result_mutex_;
  std::optional<live::LiveResultChannel::Receiver> live_result_;
  struct CaptureCount;
  std::shared_ptr<CaptureCount> captures_running_;
  struct BusyFolders;
  std::shared_ptr<BusyFolders> busy_;
};

std::shared_ptr<Recorder> new_recorder(RecorderEnvironment env);

// The hand-over from a stop to its finalise thread.
struct Finalization {
  std::shared_ptr<EventSink> events;
  std::string dir_name;
  std::unique_ptr<audio::AudioCapture> audio;
  std::unique_ptr<GapKeeper> gap_keeper;  // reads audio, so it goes first
  std::unique_ptr<video::VideoCapture> video;
  std::unique_ptr<live::LiveSessionHandle> live_session;
  std::optional<live::LiveResultChannel::Sender> live_result;
  std::filesystem::path system_wav, mic_wav, system_m4a, mic_m4a, mixed_m4a, metadata;
  audio::FfmpegEnv ffmpeg;
  // Called once the captures have stopped and the WAV files are closed, before encoding.
  std::function<void()> captures_stopped;
  std::function<void(std::function<void()>)> start_thread;  // for the live finish; empty: a plain thread
};

// Body of the finalise thread: stops the captures, lets the live engine finish on a thread of
// its own, records the video facts, encodes the tracks, and reports "encoding", then "complete"
// (or "failed" with the error). What it could not finish is stored with its reason
// (`audio_unfinished`, `video_unfinished`) for the recovery at the next start. Blocks its thread
// until ffmpeg has encoded everything.
FinalizeOutcome finalize_recording(Finalization job);

// Encodes the two WAV work files to M4A and mixes them: three ffmpeg runs, as many at once as
// `ffmpeg.side_by_side` allows, and blocks until all have ended. Each work file is first measured
// by its size (a header that fell behind is brought up to date), and one without a frame is not
// encoded; with no sound in either, nothing is encoded and `no_audio` says so. A work file is
// deleted only once its own M4A (and the mix, when both tracks hold sound) lasts as long as it
// does, within a second, no step that read it failed, and the M4A files and their folder are
// flushed to the disk; every outcome is logged.
FinalizeOutcome encode_recording_audio(const std::filesystem::path& system_wav, const std::filesystem::path& mic_wav,
                                       const std::filesystem::path& system_m4a, const std::filesystem::path& mic_m4a,
                                       const std::filesystem::path& mixed_m4a, const audio::FfmpegEnv& ffmpeg = {},
                                       EncodeMode mode = EncodeMode::Fresh);

// Records that a recording has no usable audio: `encoding_error` and a duration of 0, which
// is all its tracks hold. A folder without a metadata.json gets `fallback` with them, when given.
void mark_no_audio(const std::filesystem::path& folder, const std::optional<RecordingMetadata>& fallback = {});

}  // namespace kivo
