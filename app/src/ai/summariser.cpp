/*
 * Runs one summary from claim to files, with a process-wide table making sure that a folder has
 * one holder at a time. summarise claims the folder unless the job brings a claim, probes the
 * server, settles the model, generates, parses the reply and writes; a failed step returns at once
 * with its Step, except that a write failure may be passed on in the result instead. The claim is
 * a move-only object whose destruction frees the folder, so every return path gives it back.
 */
#include "ai/summariser.h"

#include <mutex>
#include <unordered_map>

#include "util/text.h"

namespace kivo::ai {

namespace {

// Each folder with a summary running or waiting, and which claim holds it.
struct Claims {
  // The id tells the present holder from an earlier one of the same folder; reserved marks an
  // entry that take_over may replace.
  struct Holder {
    std::uint64_t id = 0;
    bool reserved = false;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Holder> held;
  // Starts at 1 because a SummaryClaim with id 0 holds nothing.
  std::uint64_t next_id = 1;

  std::optional<std::uint64_t> take(const std::string& key, bool reserve, bool take_over) {
    std::lock_guard g(mutex);
    auto [it, fresh] = held.try_emplace(key);
    // A new entry is granted to everyone, so take_over also works on a folder nobody reserved. An
    // existing one yields only to take_over, and only while it is a reservation.
    if (!fresh && !(take_over && it->second.reserved)) return std::nullopt;
    // A takeover gets a new id, which makes the old claim powerless: if the reservation had id 1
    // and the takeover id 2, destroying the first claim calls release with 1, finds 2 and leaves
    // the entry alone.
    it->second = Holder{next_id++, reserve};
    return it->second.id;
  }
  void release(const std::string& key, std::uint64_t id) {
    std::lock_guard g(mutex);
    auto it = held.find(key);
    if (it != held.end() && it->second.id == id) held.erase(it);
  }
};

Claims& claims() {
  static Claims c;
  return c;
}

// Normalising keeps a final slash, so "rec/a/" is reduced to its parent "rec/a" to share a key
// with "rec/./a". The disk is not consulted: a symbolic link and its target have different keys.
std::string claim_key(const std::filesystem::path& folder) {
  std::filesystem::path p = folder.lexically_normal();
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.native();
}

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
    // One lost section ends the run and drops the notes so far, so a summary never silently lacks
    // a part of the meeting.
    if (!reply) return reply;
    notes.push_back(text::trim(*reply));
  }
  const std::string joined = join_section_notes(notes);
  progress.synthesis(joined.size());
  return generate(synthesis_prompt(joined));
}

}  // namespace

std::optional<SummaryClaim> SummaryClaim::claim(const std::filesystem::path& folder, bool reserve, bool take_over) {
  std::string key = claim_key(folder);
  auto id = claims().take(key, reserve, take_over);
  if (!id) return std::nullopt;
  return SummaryClaim(std::move(key), *id);
}

std::optional<SummaryClaim> SummaryClaim::take(const std::filesystem::path& folder) {
  return claim(folder, false, false);
}
std::optional<SummaryClaim> SummaryClaim::reserve(const std::filesystem::path& folder) {
  return claim(folder, true, false);
}
std::optional<SummaryClaim> SummaryClaim::take_over(const std::filesystem::path& folder) {
  return claim(folder, false, true);
}

SummaryClaim& SummaryClaim::operator=(SummaryClaim&& other) noexcept {
  if (this != &other) {
    // The claim held so far is freed before the new one comes in. Without the self-test, a
    // self-move would free the folder while still keeping its id.
    if (id_ != 0) claims().release(key_, id_);
    key_ = std::move(other.key_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SummaryClaim::~SummaryClaim() {
  if (id_ != 0) claims().release(key_, id_);
}

std::expected<SummaryDone, SummaryFailure> summarise(const SummaryServices& services, const SummaryJob& job,
                                                     SummaryProgress& progress) {
  using Step = SummaryFailure::Step;
  // Declared at function level so that the claim lasts until the files are written. A claim in the
  // job stays with the caller.
  std::optional<SummaryClaim> own;
  if (!job.claim) {
    own = SummaryClaim::take(job.folder);
    if (!own) return std::unexpected(failure(Step::AlreadyRunning));
  }
  if (text::trim(job.transcript).empty()) return std::unexpected(failure(Step::EmptyTranscript));
  OllamaClient client(services.ollama_base_url, services.ollama_limits);
  if (!ollama_is_available(client)) return std::unexpected(failure(Step::Unavailable));
  auto model = resolve_ollama_model(client, job.configured_model);
  if (!model) return std::unexpected(failure(Step::NoModel, model.error()));

  auto reply = generate_reply(client, *model, job, services.generation_limit, progress);
  if (!reply) return std::unexpected(failure(Step::Generation, reply.error()));

  ParsedSummary parsed = parse_summary_output(*reply);
  // The time is read after the reply and before any wait in before_write, so it tells when the
  // text was generated. The model is copied, as it is moved into the result below.
  SummaryFiles files{*model,    services.now(), std::move(parsed.summary), std::move(parsed.action_items),
                     job.shape, job.source};
  // Held until return, through both writes. Being declared after own, it is let go before a claim
  // taken here.
  const std::shared_ptr<void> turn = job.before_write ? job.before_write() : nullptr;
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
