#pragma once
// Finishing a recording: turning its work files into the files the pages play.
//
// Which recording folders are still being finalised (captures closing, tracks encoding, the
// video made playable). The recorder marks a folder from its stop until its finalise thread has
// ended, and the start-up recovery while it finishes one; the transcription queue waits on the
// mark so that a job never reads audio that is still being written.
//
// What could not be finished, and why: the failures as the pages are told of them, and when a
// part that keeps failing is given up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/metadata.h"

namespace kivo {

class FinaliseTracker {
 public:
  // A folder may be marked more than once (a stop, then a sweep's encode): it stays marked until
  // every mark has ended.
  void begin(const std::filesystem::path& folder);
  // Marks the folder only when nobody has: for work that must not run twice at once on one folder.
  bool try_begin(const std::filesystem::path& folder);
  void end(const std::filesystem::path& folder);
  bool finalising(const std::filesystem::path& folder) const;
  // True at once for a folder that is not marked; else once its last mark ended. False when
  // `limit` passed first.
  bool wait_until_finalised(const std::filesystem::path& folder, std::chrono::milliseconds limit) const;

  // Ends the mark when it goes out of scope, however the finalise ended.
  class Mark {
   public:
    Mark(std::shared_ptr<FinaliseTracker> tracker, std::filesystem::path folder);
    // Takes over a mark already begun (try_begin).
    Mark(std::shared_ptr<FinaliseTracker> tracker, std::filesystem::path folder, std::adopt_lock_t);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    std::shared_ptr<FinaliseTracker> tracker_;
    std::filesystem::path folder_;
  };

 private:
  static std::filesystem::path key(const std::filesystem::path& folder);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::filesystem::path, int> marks_;
};

// The tracker of this process, shared by the recorder, the recovery and the transcription queue.
std::shared_ptr<FinaliseTracker> process_finalise_tracker();

// Why a recording has no usable audio when not a single frame reached either work file.
inline constexpr const char* kNoAudioRecorded = "No audio was recorded: the work files hold no sound";

// Whether the sound's work files still in a folder were left there on purpose: beside the
// encodings made from them (a track without the other to mix it with), or holding no sound at
// all. Versions before `audio_unfinished` set the same mark when encoding failed at a start, with
// the failure in `encoding_error`: those are not finished.
bool work_files_left_on_purpose(const RecordingMetadata& m);

// Whether a recording's sound is still in its work files, waiting to be finished (now, or by the
// recovery): not left there on purpose, nor a recording without a frame of sound. Until it is
// finished there is no track to transcribe: the work files may be cut short of their sound.
bool sound_waits(const std::filesystem::path& folder, const RecordingMetadata& m);

// One thing finishing a recording could not do. The detail is the whole error, for the log;
// the pages get one short sentence (failure_sentences).
struct FinishFailure {
  std::string subject;  // "the system audio"
  std::string action;   // "could not be encoded"
  std::string detail;   // the error as the step reported it
  bool operator==(const FinishFailure&) const = default;
};

// The line of an error that says why, for a person to read: a system error met on the way (the
// disk is full, ...), else the last message without the wrappers around it ("Capture failed: ",
// "ffmpeg encoding failed: ", a component's "[aac @ 0x...] "); at most about a hundred characters.
std::string short_reason(std::string_view detail);

// The failures as the pages are told of them: one short sentence each ("The video could not be
// made playable: No space left on device."), those with the same action and reason told as one
// ("The system audio and the microphone audio could not be encoded: ..."), joined by blanks.
std::string failure_sentences(std::span<const FinishFailure> failures);

// Whether a failure may pass by itself and says nothing about the files: the machine's passing
// state (the disk full, failing a read or made read-only, memory short), a helper that could not
// be started or was ended from outside (a kill, a shutdown). A helper's crash on the files does
// not pass.
bool may_pass(std::string_view detail);

// What of the failures counts against the files, as one text to compare with the next start's:
// every failure that may not pass, with what differs between runs of the same failure taken out.
// Empty when every failure may pass.
std::string counted_fault(std::span<const FinishFailure> failures);

// Starts in a row at which finishing the same work files failed the same way, for a reason of
// theirs, before the recovery gives up on them.
inline constexpr std::uint32_t kStartsBeforeGivingUp = 3;

// The work files as they stand, names, sizes and modification times: another text means other
// files. Those that are not there are left out.
std::string work_files_signature(std::span<const std::filesystem::path> files);

// Whether the recovery should try to finish a part again: it was not given up, or its work files
// have changed since.
bool worth_trying(const std::optional<UnfinishedPart>& before, const std::string& files);

// The record of a part after a failed attempt on `files`: a failure of the files at a start
// counts towards giving up on them when it is the one counted before on the same files, and
// starts the count anew when it is another; one that may pass counts nothing and keeps the
// count, as does the stop's own attempt.
UnfinishedPart after_failure(const std::optional<UnfinishedPart>& before, std::span<const FinishFailure> failures,
                             const std::string& files, bool at_start);

// The parts of a recording that finishing makes from work files.
enum class FinishPart { Audio, Video };
// Records in `m` how an attempt at a part went: without failures the part is finished and its
// record goes.
void record_attempt(RecordingMetadata& m, FinishPart part, std::span<const FinishFailure> failures,
                    const std::string& files, bool at_start);

// What this process last learnt of a part, also where it could not be stored (a full disk, a
// folder made read-only): the pages are told from here before the stored record. No record is
// a part finished, or clear.
void remember_attempt(const std::filesystem::path& folder, FinishPart part,
                      const std::optional<UnfinishedPart>& record);
// nullopt when this process learnt nothing of the part.
std::optional<std::optional<UnfinishedPart>> remembered_attempt(const std::filesystem::path& folder, FinishPart part);

}  // namespace kivo
