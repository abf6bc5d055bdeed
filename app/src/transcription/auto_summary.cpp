/*
 * Turns one finished transcript into one summary attempt and sorts its outcome into log lines and,
 * for some outcomes, an event for open pages. auto_summary_thread is the outer layer that stops
 * exceptions and calls run_auto_summary, which builds the job, hands it to ai::summarise and reads
 * the result. source_of marks the job with the transcript the text came from, and LogProgress
 * carries the summariser's progress into the same log.
 */
#include "transcription/auto_summary.h"

#include <exception>

#include "ai/prompts.h"
#include "platform/filesystem.h"
#include "storage/transcript.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kivo::transcription {

namespace {

constexpr const char* kTarget = "kivo_lib::transcription::queue";

// Adapts the summariser's progress calls to the log. The last number of either call is left
// unnamed because the log lines do not show it.
class LogProgress final : public ai::SummaryProgress {
 public:
  explicit LogProgress(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}
  void chunked(std::size_t chunks, std::size_t) override { log_->info("Auto-summary chunking into {} pieces", chunks); }
  void chunk(std::size_t number, std::size_t of, std::size_t) override {
    log_->info("Auto-summary chunk {}/{}", number, of);
  }

 private:
  std::shared_ptr<spdlog::logger> log_;
};

// Sends the last path component alone, made valid UTF-8 because a file name may hold other bytes
// and the event is JSON. A path ending in a slash has an empty last component.
std::string folder_name(const std::filesystem::path& folder) { return text::to_valid_utf8(folder.filename().string()); }

// The transcript the text was made from is the folder's transcript.json, unless a newer one has
// replaced it since: then the summary's source is one no transcript of the folder matches.
std::string source_of(const std::filesystem::path& folder, const std::string& transcript_text) {
  if (auto bytes = platform::read_regular_file(folder / kTranscriptJsonFile, files::kTranscriptKind)) {
    // Renders the stored segments again with the prompt's own function, so a match means the text
    // is equal byte for byte. An unreadable or changed transcript falls through to the digest.
    if (auto read = parse_transcript(*bytes); read && ai::prompt_transcript(read->segments) == transcript_text) {
      return ai::transcript_source(read->segments);
    }
  }
  Sha256 digest;
  digest.update(transcript_text);
  return "text:" + digest.hex_digest();
}

}  // namespace

void run_auto_summary(EventSink& events, const std::filesystem::path& folder,
                      const std::optional<std::string>& configured_model, const std::string& transcript_text,
                      const ai::SummaryServices& services) {
  using Step = ai::SummaryFailure::Step;
  auto log = log::get(kTarget);
  // The fields are set by position, so their order must follow ai::SummaryJob. The source is
  // worked out before the generation starts.
  ai::SummaryJob job{folder,
                     configured_model,
                     transcript_text,
                     source_of(folder, transcript_text),
                     ai::ActionItemShape::Automatic,
                     ai::OnWriteFailure::WriteTheOther,
                     std::nullopt,
                     {}};
  LogProgress progress(log);
  auto done = ai::summarise(services, job, progress);
  if (!done) {
    const auto& f = done.error();
    // The first four outcomes end with their log line: they record nothing in the folder and send
    // no event.
    switch (f.step) {
      case Step::AlreadyRunning:
        log->info("Auto-summary skipped: {}", ai::kSummaryAlreadyRunning);
        break;
      case Step::EmptyTranscript:
        log->info("Auto-summary skipped: empty transcript");
        break;
      case Step::Unavailable:
        log->warn("Auto-summary skipped: Ollama not available");
        break;
      case Step::NoModel:
        log->warn("Auto-summary skipped: {}", f.ollama.to_string());
        break;
      case Step::Generation:
      case Step::Write: {
        // The step decides which error holds the reason: the server's for a generation, the file's
        // for a write. A write failure without details gives an empty reason.
        const std::string why = f.step == Step::Generation ? f.ollama.to_string() : f.write ? f.write->to_string() : "";
        log->warn("Auto-summary failed: {}", why);
        // No page may be open to hear of it: the folder keeps why until a summary is written.
        if (auto kept = ai::record_summary_failure(folder, why); !kept) {
          log->warn("Auto-summary failure not kept: {}", kept.error().to_string());
        }
        // Sent after the reason was recorded, so a page that reads the folder on this event can
        // find it. The payload is the same as after a success.
        events.emit(kSummaryUpdatedEvent, json::Ordered(folder_name(folder)));
        break;
      }
    }
    return;
  }
  if (done->write_failure) log->warn("Auto-summary: {}", done->write_failure->to_string());
  const std::string name = folder_name(folder);
  log->info("Auto-summary complete for {}", name);
  events.emit(kSummaryUpdatedEvent, json::Ordered(name));
}

void auto_summary_thread(std::shared_ptr<EventSink> events, std::filesystem::path folder,
                         std::optional<std::string> configured_model, std::string transcript_text,
                         ai::SummaryServices services) {
  // An exception leaving a thread's function would end the whole program, so both handlers are
  // needed: the second takes what is not a std::exception.
  try {
    if (!events) return;
    run_auto_summary(*events, folder, configured_model, transcript_text, services);
  } catch (const std::exception& e) {
    log::get(kTarget)->error("Auto-summary thread panicked: {}", e.what());
  } catch (...) {
    log::get(kTarget)->error("Auto-summary thread panicked");
  }
}

}  // namespace kivo::transcription
