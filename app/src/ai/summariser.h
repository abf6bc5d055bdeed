#pragma once
// One summary of a transcript with the local language model, written to the recording folder:
// the summary after a transcription and the summary command both run it and differ only in
// what they make of its outcome (log lines or error texts, item shape, event).
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

struct SummaryJob {
  std::filesystem::path folder;
  std::optional<std::string> configured_model;  // the `ai_model` setting
  std::string transcript;                       // prompt lines joined by line feeds
  ActionItemShape shape = ActionItemShape::Automatic;
  OnWriteFailure on_write_failure = OnWriteFailure::Stop;
};

struct SummaryFailure {
  enum class Step {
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

// A fresh client for the services: probe, model choice, generation (one pass for a transcript of at most 28000 bytes,
// otherwise sections of at most 24000 bytes and a synthesis of their notes; the first failed request ends the run),
// then both files. Requests go one after another.
std::expected<SummaryDone, SummaryFailure> summarise(const SummaryServices& services, const SummaryJob& job,
                                                     SummaryProgress& progress);

}  // namespace kivo::ai
