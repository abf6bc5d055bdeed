/*
 * Tracks which folders are being finalised and judges what failed attempts at finishing them mean.
 * Marks are counted per normalised folder under one mutex, and waiters are woken as marks end. A
 * failed attempt goes through record_attempt to after_failure, which words it for people and, at a
 * start, reduces it to a fault text that can be compared with the previous one. Repeats of that
 * text on unchanged work files lead to giving up. The last outcome per folder and part is also
 * held in a process-wide map with its own mutex, keyed by the same folder form as the marks.
 */
#include "storage/finalising.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "platform/filesystem.h"
#include "storage/recording.h"
#include "util/files.h"
#include "util/text.h"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// "/a/b/", "a/b" and "/a/b" name one folder.
fs::path folder_key(const fs::path& folder) {
  // A relative path is resolved against the working directory at the time of the call. Symbolic
  // links are not followed, so a link and its target count as two folders.
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  fs::path normal = absolute.lexically_normal();
  // "/a/b/" normalises to a path with an empty last name, and its parent is "/a/b". The root is
  // its own parent and stays as it is.
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

fs::path FinaliseTracker::key(const fs::path& folder) { return folder_key(folder); }

void FinaliseTracker::begin(const fs::path& folder) {
  std::lock_guard g(mutex_);
  // A folder not yet in the map starts at 0, so its first mark makes it 1.
  ++marks_[key(folder)];
}

bool FinaliseTracker::try_begin(const fs::path& folder) {
  std::lock_guard g(mutex_);
  // An existing count is left untouched. After false the caller holds no mark and must not call
  // end().
  return marks_.try_emplace(key(folder), 1).second;
}

// Each call takes back one begin() or successful try_begin(). The entry is erased at zero because
// the other methods test for presence, not for the count. The lock is released before notifying,
// so a woken waiter can take it at once.
void FinaliseTracker::end(const fs::path& folder) {
  {
    std::lock_guard g(mutex_);
    auto it = marks_.find(key(folder));
    if (it == marks_.end()) return;
    if (--it->second <= 0) marks_.erase(it);
  }
  changed_.notify_all();
}

bool FinaliseTracker::finalising(const fs::path& folder) const {
  std::lock_guard g(mutex_);
  return marks_.contains(key(folder));
}

bool FinaliseTracker::wait_until_finalised(const fs::path& folder, std::chrono::milliseconds limit) const {
  const fs::path k = key(folder);
  std::unique_lock g(mutex_);
  // The condition is tested before sleeping and again after each wake, so a notification for
  // another folder, or for one of several marks on this one, does not end the wait.
  return changed_.wait_for(g, limit, [&] { return !marks_.contains(k); });
}

FinaliseTracker::Mark::Mark(std::shared_ptr<FinaliseTracker> tracker, fs::path folder)
    : tracker_(std::move(tracker)), folder_(std::move(folder)) {
  // A null tracker gives a mark that does nothing.
  if (tracker_) tracker_->begin(folder_);
}

// Nothing is counted here, yet the destructor still calls end(): use this only after try_begin()
// returned true, or somebody else's mark is taken away.
FinaliseTracker::Mark::Mark(std::shared_ptr<FinaliseTracker> tracker, fs::path folder, std::adopt_lock_t)
    : tracker_(std::move(tracker)), folder_(std::move(folder)) {}

FinaliseTracker::Mark::~Mark() {
  if (tracker_) tracker_->end(folder_);
}

std::shared_ptr<FinaliseTracker> process_finalise_tracker() {
  static const auto tracker = std::make_shared<FinaliseTracker>();
  return tracker;
}

namespace {

// System errors a person can act on, as the system words them; found anywhere in an error. They
// are the machine's state, not the files': a full disk, a disk that failed a read, a folder made
// read-only or memory short for a while. A failure that names one proves nothing about the
// files, whatever else it says.
constexpr std::array<std::string_view, 8> kSystemFaults = {
    "No space left on device", "Disk quota exceeded",     "Read-only file system",  "Input/output error",
    "Permission denied",       "Operation not permitted", "Cannot allocate memory", "Too many open files"};
// Signals by which a helper is ended from outside (a kill, a shutdown, the kernel short of
// memory); any other signal is the helper's own crash.
constexpr std::array<std::string_view, 4> kSignalsFromOutside = {"(SIGKILL)", "(SIGTERM)", "(SIGINT)", "(SIGHUP)"};
// Looked at when the error gives a signal's number without its name.
constexpr std::array<std::string_view, 4> kSignalNumbersFromOutside = {"signal: 9", "signal: 15", "signal: 2",
                                                                       "signal: 1"};
// The texts that wrap a step's own message on its way up.
constexpr std::array<std::string_view, 6> kWrappers = {"Capture failed: ",
                                                       "IO error: ",
                                                       "Encoding failed: ",
                                                       "Screen recording failed: ",
                                                       "Audio capture stop failed: ",
                                                       "the video could not be made playable: "};
constexpr std::size_t kMaxReasonBytes = 120;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "ffmpeg encoding failed: ", "ffmpeg concat failed: ", ...
std::size_t ffmpeg_step_prefix(std::string_view s) {
  // For "ffmpeg concat failed: x", " failed: " is found at 13 and 22 characters are dropped,
  // leaving "x". A step name containing a blank is taken as part of the message and nothing is
  // dropped.
  if (!s.starts_with("ffmpeg ")) return 0;
  auto at = s.find(" failed: ");
  if (at == std::string_view::npos || contains(s.substr(7, at - 7), " ")) return 0;
  return at + 9;
}

std::string_view unwrapped(std::string_view s) {
  // Wrappers nest in varying order, so passes repeat until one removes nothing: "Capture failed:
  // IO error: x" becomes "x". Each repeat has shortened the text, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    for (auto w : kWrappers) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        again = true;
      }
    }
    if (auto n = ffmpeg_step_prefix(s)) {
      s.remove_prefix(n);
      again = true;
    }
  }
  // "[aac @ 0x55d5c2e0] Too many bits": the component's name says nothing to a person.
  if (s.starts_with('[')) {
    auto end = s.find("] ");
    if (end != std::string_view::npos && contains(s.substr(0, end), " @ ")) s.remove_prefix(end + 2);
  }
  return s;
}

std::string capitalised(std::string s) {
  // Only ASCII letters change; the first byte of a longer UTF-8 character is left alone.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// A system fault anywhere in the detail wins over the other messages; with several, the order of
// kSystemFaults decides, not their order in the text. Otherwise the last piece between semicolons
// is taken: "Capture failed: Too many bits; Conversion failed!" gives "Too many bits".
std::string short_reason(std::string_view detail) {
  for (auto fault : kSystemFaults) {
    if (contains(detail, fault)) return std::string(fault);
  }
  std::vector<std::string> pieces;
  for (std::string_view piece : text::split(detail, ';')) {
    std::string line = text::trim(piece);
    if (!line.empty()) pieces.push_back(std::string(unwrapped(line)));
  }
  // ffmpeg's closing word after the message that says what went wrong.
  if (pieces.size() > 1 && pieces.back() == "Conversion failed!") pieces.pop_back();
  std::string reason = pieces.empty() ? std::string(unwrapped(text::trim(detail))) : pieces.back();
  return text::cut_at_word(reason, kMaxReasonBytes + 3);
}

std::string failure_sentences(std::span<const FinishFailure> failures) {
  struct Told {
    std::vector<std::string> subjects;
    std::string action, reason;
  };
  std::vector<Told> told;
  for (const auto& f : failures) {
    std::string reason = short_reason(f.detail);
    // Grouping compares the shortened reasons, so details that differ elsewhere can still share a
    // sentence. Groups keep the order in which they first appeared.
    auto same = std::ranges::find_if(told, [&](const Told& t) { return t.action == f.action && t.reason == reason; });
    if (same == told.end()) same = told.insert(told.end(), Told{{}, f.action, std::move(reason)});
    if (std::ranges::find(same->subjects, f.subject) == same->subjects.end()) same->subjects.push_back(f.subject);
  }
  std::string out;
  for (const auto& t : told) {
    std::string who;
    for (std::size_t i = 0; i < t.subjects.size(); ++i) {
      // Three subjects read "a, b and c".
      if (i > 0) who += i + 1 == t.subjects.size() ? " and " : ", ";
      who += t.subjects[i];
    }
    std::string sentence = capitalised(who + " " + t.action);
    if (!t.reason.empty()) sentence += ": " + t.reason;
    // A reason may bring its own closing mark, and a second one is not added.
    if (!sentence.ends_with('.') && !sentence.ends_with('!') && !sentence.ends_with('?') &&
        !sentence.ends_with("\u2026")) {
      sentence += '.';
    }
    if (!out.empty()) out += ' ';
    out += sentence;
  }
  return out;
}

// The order of the tests matters: a system fault outweighs a time limit or a signal named in the
// same text. Whatever matches no test counts against the files.
bool may_pass(std::string_view detail) {
  for (auto fault : kSystemFaults) {
    if (contains(detail, fault)) return true;
  }
  // Our own time limit is no passing trouble: a helper that runs over it on these files does so
  // again.
  if (contains(detail, "timed out after")) return false;
  if (contains(detail, "Failed to run ffmpeg: ")) return true;
  if (auto at = detail.find("signal: "); at != std::string_view::npos) {
    std::string_view signal = detail.substr(at);
    // When a name is given it decides alone: "signal: 11 (SIGSEGV)" is a crash and yields false.
    if (auto named = signal.find(" (SIG"); named != std::string_view::npos) {
      return std::ranges::any_of(kSignalsFromOutside, [&](auto s) { return signal.substr(named + 1).starts_with(s); });
    }
    // The next character must not be a digit, or "signal: 11" would pass as "signal: 1".
    return std::ranges::any_of(kSignalNumbersFromOutside, [&](auto s) {
      return signal.starts_with(s) && (signal.size() == s.size() || signal[s.size()] < '0' || signal[s.size()] > '9');
    });
  }
  return false;
}

// Uses the full detail rather than the short reason, so two different errors with the same closing
// message stay distinct.
std::string counted_fault(std::span<const FinishFailure> failures) {
  std::string out;
  for (const auto& f : failures) {
    if (may_pass(f.detail)) continue;
    if (!out.empty()) out += "; ";
    out += f.subject + " " + f.action + ": ";
    // "[aac @ 0x55d5c2e0]": where a helper's component lived in memory differs at every run.
    std::string_view d = f.detail;
    for (std::size_t at = 0; at < d.size();) {
      // The digits after "0x" go and the prefix stays: "[aac @ 0x55d5c2e0] Too many bits" becomes
      // "[aac @ 0x] Too many bits".
      if (d.substr(at).starts_with("0x")) {
        out += "0x";
        at += 2;
        while (at < d.size() && std::isxdigit(static_cast<unsigned char>(d[at]))) ++at;
      } else {
        out += d[at++];
      }
    }
  }
  return out;
}

// The order of `files` is part of the text, so callers must list them in the same order each time
// or unchanged files look changed.
std::string work_files_signature(std::span<const fs::path> files) {
  std::string out;
  for (const auto& f : files) {
    auto stamp = platform::file_stamp(f);
    if (!stamp) continue;
    if (!out.empty()) out += "; ";
    out += text::to_valid_utf8(f.filename().native()) + " " + std::to_string(stamp->size) + " " +
           std::to_string(stamp->modified_ns);
  }
  return out;
}

bool work_files_left_on_purpose(const RecordingMetadata& m) {
  return m.work_files_kept && !m.audio_unfinished && (!m.encoding_error || *m.encoding_error == kNoAudioRecorded);
}

bool sound_waits(const fs::path& folder, const RecordingMetadata& m) {
  const bool wav = files::is_regular(folder / kSystemWavFile) || files::is_regular(folder / kMicWavFile);
  // An absent encoding_error compares unequal to the text, so such a recording can still be
  // waiting.
  return wav && m.encoding_error != std::optional<std::string>(kNoAudioRecorded) && !work_files_left_on_purpose(m);
}

bool worth_trying(const std::optional<UnfinishedPart>& before, const std::string& files) {
  return !before || !before->given_up || before->files != files;
}

// With unchanged files, the same fault at three starts counts 1, 2, 3 and gives up at the third. A
// different fault, or changed files, sets the count back to 1.
UnfinishedPart after_failure(const std::optional<UnfinishedPart>& before, std::span<const FinishFailure> failures,
                             const std::string& files, bool at_start) {
  const bool same_files = before && before->files == files;
  // Away from a start the fault stays empty, which leads into the branch that leaves the count
  // alone.
  const std::string fault = at_start ? counted_fault(failures) : std::string();
  UnfinishedPart part;
  part.reason = failure_sentences(failures);
  part.files = files;
  if (fault.empty()) {
    // Nothing of the files was shown: the count stands as it was.
    part.failed_starts = same_files ? before->failed_starts : 0;
    part.fault = same_files ? before->fault : std::string();
  } else {
    // Only the same failure again proves the files: another one (a crash once among other
    // failures) starts the count anew.
    part.failed_starts = same_files && before->fault == fault ? before->failed_starts + 1 : 1;
    part.fault = fault;
  }
  // Derived anew from the count, so a passing failure on the same files does not undo giving up,
  // while changed files do.
  part.given_up = part.failed_starts >= kStartsBeforeGivingUp;
  return part;
}

void record_attempt(RecordingMetadata& m, FinishPart part, std::span<const FinishFailure> failures,
                    const std::string& files, bool at_start) {
  // A reference into `m`, so the reset and the assignment below change the metadata itself;
  // storing it is left to the caller.
  auto& record = part == FinishPart::Audio ? m.audio_unfinished : m.video_unfinished;
  if (failures.empty()) {
    record.reset();
    return;
  }
  record = after_failure(record, failures, files, at_start);
}

namespace {

struct Remembered {
  std::mutex mutex;
  std::map<std::pair<fs::path, FinishPart>, std::optional<UnfinishedPart>> parts;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

}  // namespace

void remember_attempt(const fs::path& folder, FinishPart part, const std::optional<UnfinishedPart>& record) {
  auto& r = remembered();
  std::lock_guard g(r.mutex);
  // An empty record is stored too, replacing an earlier failure: "finished" must stay distinct
  // from "nothing learnt".
  r.parts[{folder_key(folder), part}] = record;
}

std::optional<std::optional<UnfinishedPart>> remembered_attempt(const fs::path& folder, FinishPart part) {
  auto& r = remembered();
  std::lock_guard g(r.mutex);
  auto it = r.parts.find({folder_key(folder), part});
  if (it == r.parts.end()) return std::nullopt;
  // Copied while the lock is held. The outer optional is set even when the record inside is empty.
  return it->second;
}

}  // namespace kivo
