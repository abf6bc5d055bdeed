#pragma once
// One summary of a transcript with the local language model, written to the recording folder:
// the summary after a transcription and the summary command both run it and differ only in
// what they make of its outcome (log lines or error texts, item shape, event).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ai/ollama.h"
#include "ai/prompts.h"
#include "ai/summary_files.h"
#include "util/time.h"

namespace kivo::ai {

// Hears how the transcript is sent, for the caller's log lines. Sizes are bytes.
class SummaryProgress {
 public:
  virtual ~SummaryProgress() = default;
  virtual void single_pass(std::size_t /*transcript_bytes*/) {}
  virtual void chunked(std::size_t /*chunks*/, std::size_t /*transcript_bytes*/) {}
  virtual void chunk(std::size_t /*number*/, std::size_t /*of*/, std::size_t /*chunk_bytes*/) {}
  virtual void synthesis(std::size_t /*notes_bytes*/) {}
};

// Where the language-model server is, how long to wait and what time it is: the build's defaults
// in the application, a loopback fake and a fixed clock in tests.
struct SummaryServices {
  std::string ollama_base_url = build_settings::kOllamaBaseUrl;
  OllamaLimits ollama_limits{};
  std::chrono::milliseconds generation_limit = kSummaryRequestTimeout;
  std::function<time::Instant()> now = &time::now_utc;
};

// Refuses a summary of a recording whose summary is already under way, whoever asked for either.
inline constexpr const char* kSummaryAlreadyRunning = "A summary is already being generated for this recording";

// A recording folder's one summary at a time, held while this lives. Shared by the summary
// command and the summary after a transcription: a second one of the same folder is refused, not
// run twice side by side. Folders are told apart by their path as written, made lexically normal.
class SummaryClaim {
 public:
  // None while another summary of the folder runs or waits its turn.
  static std::optional<SummaryClaim> take(const std::filesystem::path& folder);
  // A place for a summary that waits its turn, refused as `take` is; the summary then takes it
  // over with `take_over`.
  static std::optional<SummaryClaim> reserve(const std::filesystem::path& folder);
  // As `take`, and also takes over the folder's reservation. There is one reservation at most,
  // that of the summary that waited for its turn: the summary now running.
  static std::optional<SummaryClaim> take_over(const std::filesystem::path& folder);

  SummaryClaim(SummaryClaim&& other) noexcept : key_(std::move(other.key_)), id_(std::exchange(other.id_, 0)) {}
  SummaryClaim& operator=(SummaryClaim&& other) noexcept;
  SummaryClaim(const SummaryClaim&) = delete;
  ~SummaryClaim();

 private:
  SummaryClaim(std::string key, std::uint64_t id) : key_(std::move(key)), id_(id) {}
  static std::optional<SummaryClaim> claim(const std::filesystem::path& folder, bool reserve, bool take_over);
  std::string key_;
  std::uint64_t id_ = 0;  // 0 once moved from
};

struct SummaryJob {
  std::filesystem::path folder;
  std::optional<std::string> configured_model;  // the `ai_model` setting
  std::string transcript;                       // prompt lines joined by line feeds
  std::optional<std::string> source;            // `transcript_source` of the transcript, when known
  ActionItemShape shape = ActionItemShape::Automatic;
  OnWriteFailure on_write_failure = OnWriteFailure::Stop;
  // Taken by the caller before its own work on the folder; `summarise` takes one when none is.
  std::optional<SummaryClaim> claim;
  // Called once the reply is in, just before the files are written; what it gives is held until
  // they are. The caller may wait there for its turn to change the folder.
  std::function<std::shared_ptr<void>()> before_write;
};

struct SummaryFailure {
  enum class Step {
    AlreadyRunning,   // another summary of the folder holds its claim: nothing was done
    EmptyTranscript,  // nothing but white space: no request was made
    Unavailable,      // the server did not answer the probe with a 2xx status
    NoModel,          // `ollama` holds why
    Generation,       // `ollama` holds why; no file was written
    Write,            // `write` holds why
  };
  Step step = Step::EmptyTranscript;
  OllamaError ollama;
  std::optional<SummaryWriteError> write;
};

struct SummaryDone {
  std::string model;
  // Set when a file could not be written and the job asked to write the other anyway.
  std::optional<SummaryWriteError> write_failure;
};

// The folder's claim (refused at once when another holds it), a fresh client for the services: probe, model choice,
// generation (one pass for a transcript of at most 28000 bytes, otherwise sections of at most 24000 bytes and a
// synthesis of their notes; the first failed request ends the run), then both files. Requests go one after another.
std::expected<SummaryDone, SummaryFailure> summarise(const SummaryServices& services, const SummaryJob& job,
                                                     SummaryProgress& progress);

}  // namespace kivo::ai
