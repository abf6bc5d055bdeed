#pragma once
// Which recording folders are still being finalised (captures closing, tracks encoding). The
// recorder marks a folder from its stop until its finalise thread has ended; the transcription
// queue waits on the mark so that a job never reads audio that is still being written.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace kivo {

class FinaliseTracker {
 public:
  // A folder may be marked more than once (a stop, then a sweep's encode): it stays marked until
  // every mark has ended.
  void begin(const std::filesystem::path& folder);
  void end(const std::filesystem::path& folder);
  bool finalising(const std::filesystem::path& folder) const;
  // True at once for a folder that is not marked; else once its last mark ended. False when
  // `limit` passed first.
  bool wait_until_finalised(const std::filesystem::path& folder, std::chrono::milliseconds limit) const;

  // Ends the mark when it goes out of scope, however the finalise ended.
  class Mark {
   public:
    Mark(std::shared_ptr<FinaliseTracker> tracker, std::filesystem::path folder);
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

// The tracker of this process, shared by the recorder and the transcription queue.
std::shared_ptr<FinaliseTracker> process_finalise_tracker();

}  // namespace kivo
