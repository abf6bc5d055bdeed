#include "ai/summariser.h"

#include "util/text.h"

namespace kivo::ai {

namespace {

SummaryFailure failure(SummaryFailure::Step step, OllamaError e = {}) { return SummaryFailure{step, std::move(e), {}}; }

OllamaResult<std::string> generate_reply(OllamaClient& client, const std::string& model, const SummaryJob& job,
                                         std::chrono::milliseconds limit, SummaryProgress& progress) {
  auto generate = [&](const std::string& prompt) {
    return ollama_generate(client, model, prompt, limit, kSummaryPurpose);
  };
  if (fits_single_pass(job.transcript)) {
    progress.single_pass(job.transcript.size());
    return generate(summary_prompt(job.transcript, kContextSize));
  }
  const auto sections = chunk_transcript(job.transcript, kSectionLimit);
  progress.chunked(sections.size(), job.transcript.size());
  std::vector<std::string> notes;
  notes.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    progress.chunk(i + 1, sections.size(), sections[i].size());
    auto reply = generate(section_prompt(sections[i]));
    if (!reply) return reply;
    notes.push_back(text::trim(*reply));
  }
  const std::string joined = join_section_notes(notes);
  progress.synthesis(joined.size());
  return generate(synthesis_prompt(joined));
}

}  // namespace

std::expected<SummaryDone, SummaryFailure> summarise(const SummaryServices& services, const SummaryJob& job,
                                                     SummaryProgress& progress) {
  using Step = SummaryFailure::Step;
  if (text::trim(job.transcript).empty()) return std::unexpected(failure(Step::EmptyTranscript));
  OllamaClient client(services.ollama_base_url, services.ollama_limits);
  if (!ollama_is_available(client)) return std::unexpected(failure(Step::Unavailable));
  auto model = resolve_ollama_model(client, job.configured_model);
  if (!model) return std::unexpected(failure(Step::NoModel, model.error()));

  auto reply = generate_reply(client, *model, job, services.generation_limit, progress);
  if (!reply) return std::unexpected(failure(Step::Generation, reply.error()));

  ParsedSummary parsed = parse_summary_output(*reply);
  SummaryFiles files{*model, services.now(), std::move(parsed.summary), std::move(parsed.action_items), job.shape};
  auto written = write_summary_files(job.folder, files, job.on_write_failure);
  SummaryDone done{std::move(*model), std::nullopt};
  if (!written) {
    if (job.on_write_failure == OnWriteFailure::Stop) {
      SummaryFailure f = failure(Step::Write);
      f.write = written.error();
      return std::unexpected(std::move(f));
    }
    done.write_failure = written.error();
  }
  return done;
}

}  // namespace kivo::ai
