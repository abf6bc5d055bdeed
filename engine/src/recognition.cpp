/*
 * Recognises two audio streams in parallel and writes partial and final messages for them.
 * run_live reads frames on the calling thread and pushes the chunks to one queue per stream. Each
 * stream_worker pops its chunks, runs feed_samples and process_stream on its own StreamState, and
 * calls flush_stream when the queue gives no more. The workers share the recogniser and the
 * output. In a StreamState, offset plus the buffer's size equals received, which ties buffer
 * positions to stream time.
 */
#include "recognition.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "words.h"

namespace kivo::live_engine {
namespace {

constexpr std::size_t kFlushSilence = 8000;  // half a second
constexpr std::size_t kKeptAfterSilentCut = 8000;
constexpr std::size_t kCutWithoutTimes = 4000;
constexpr std::size_t kMaxTailWords = 3;
// Timestamps mark where a token starts, so both values leave time for it to sound. The cut falls
// before the reported end, so up to 0.15 s of a final can be fed again, and remove_overlap drops
// the words this repeats.
constexpr double kEndAfterLastToken = 0.4;
constexpr double kCutAfterLastToken = 0.25;
constexpr double kMinEmbeddingSecs = 1.5;

void decode_ready(RecognitionStream& stream) {
  while (stream.is_ready()) stream.decode();
}

// Stream time in samples to a buffer index: whole samples toward zero, never below 0 or past the end.
std::size_t buffer_index(double secs, std::size_t length) {
  const double samples = std::trunc(secs * kSampleRate);
  // Also catches NaN. Both limits are tested before the cast, which is undefined for a double that
  // does not fit. 1.25 s is index 20000, or 16000 in a buffer of that length.
  if (!(samples > 0)) return 0;
  return samples >= static_cast<double>(length) ? length : static_cast<std::size_t>(samples);
}

// Drops words at the front of a new phrase that repeat the end of the previous final: the recogniser
// hears the re-fed audio after a cut again.
std::string remove_overlap(const std::string& text, const std::vector<std::string>& tail) {
  const auto words = split_words(text);
  const std::size_t d = tail.size();
  const std::size_t k = std::min({d, words.size(), kMaxTailWords});
  // The longest repeat is tried first. With the tail "see you later" and the text "you later
  // then", three words do not match but two do, and "then" is left. Only the comparison uses
  // normalised words.
  for (std::size_t f = k; f >= 1; --f) {
    bool repeats = true;
    for (std::size_t i = 0; i < f && repeats; ++i) repeats = normalise_word(words[i]) == tail[d - f + i];
    if (repeats) return join_words(words, f);
  }
  return text;
}

std::optional<std::vector<float>> phrase_embedding(StreamState& state, double start, double end, double t0) {
  // Buffer index 0 is stream time t0, so t0 is taken off both ends. With t0 = 2, a phrase from 2.5
  // to 4.5 s is samples 8000 to 40000.
  if (!state.extractor || (end - t0) - (start - t0) < kMinEmbeddingSecs) return std::nullopt;
  const std::size_t first = buffer_index(start - t0, state.buffer.size());
  const std::size_t last = buffer_index(end - t0, state.buffer.size());
  if (first > last) return std::nullopt;
  return state.extractor->compute(std::span(state.buffer).subspan(first, last - first));
}

}  // namespace

std::vector<std::string> collect_failures(std::span<std::optional<std::string>> died) {
  std::vector<std::string> failures;
  for (auto& text : died)
    if (text) failures.push_back(std::move(*text));
  return failures;
}

void feed_samples(StreamState& state, std::span<const float> samples) {
  state.stream->accept_waveform(samples);
  state.received += samples.size();
  state.buffer.insert(state.buffer.end(), samples.begin(), samples.end());
}

std::vector<double> process_stream(StreamState& state, bool at_end) {
  std::vector<double> ends;
  RecognitionStream& stream = *state.stream;
  decode_ready(stream);
  const RecognitionResult result = stream.result();
  // The tail stays until the next final replaces it, so partials lose the repeated words too, and
  // a cut without text leaves it in place.
  std::string text = remove_overlap(trim_white_space(result.text), state.tail_words);

  // Token times count from the last reset, and each reset goes with a cut that moves offset, so
  // adding t0 gives stream time.
  const double t0 = static_cast<double>(state.offset) / kSampleRate;
  const bool has_times = !result.timestamps.empty();
  const double first_time = has_times ? static_cast<double>(result.timestamps.front()) : 0.0;
  const double last_time = has_times ? static_cast<double>(result.timestamps.back()) : 0.0;
  const double start = t0 + first_time;
  const bool endpoint = stream.is_endpoint();

  if (!at_end && !endpoint) {
    if (!text.empty() && text != state.last_partial) {
      emit_message(*state.output, PartialMessage{state.index, state.segment, start, text});
      state.last_partial = text;
    }
    return ends;
  }

  std::size_t cut;
  if (!text.empty()) {
    double end = static_cast<double>(state.received) / kSampleRate;
    // received leaves out the silence added by the flush, so a final cannot end after the real
    // audio. With t0 = 0, 80000 samples received and a last token at 4.8 s, the end is 5.0 and not
    // 5.2.
    if (has_times) end = std::min(end, last_time + t0 + kEndAfterLastToken);
    // Needs the phrase's audio, so it must run before the buffer is cut below.
    auto embedding = phrase_embedding(state, start, end, t0);
    const auto words = split_words(text);
    emit_message(*state.output, FinalMessage{state.index, state.segment, start, end, text, std::move(embedding)});
    ends.push_back(end);
    ++state.segment;
    state.tail_words.clear();
    for (std::size_t i = words.size() > kMaxTailWords ? words.size() - kMaxTailWords : 0; i < words.size(); ++i)
      state.tail_words.push_back(normalise_word(words[i]));
    // Relative to the buffer, so without t0. A last token at 3.0 s cuts 52000 samples; of a
    // 64000-sample buffer, 12000 remain to be fed again.
    cut = has_times ? buffer_index(last_time + kCutAfterLastToken, state.buffer.size())
                    : std::min(kCutWithoutTimes, state.buffer.size());
  } else {
    // No words were heard, but the last half second is kept in case speech has just begun in it.
    cut = state.buffer.size() >= kKeptAfterSilentCut ? state.buffer.size() - kKeptAfterSilentCut : 0;
  }

  stream.reset();
  state.last_partial.clear();
  state.offset += cut;
  state.buffer.erase(state.buffer.begin(), state.buffer.begin() + static_cast<std::ptrdiff_t>(cut));
  // Fed straight to the stream, since feed_samples would count and buffer this audio twice. At the
  // end nothing is fed, because input_finished has already been called.
  if (!at_end && !state.buffer.empty()) {
    stream.accept_waveform(state.buffer);
    decode_ready(stream);
  }
  return ends;
}

std::vector<double> flush_stream(StreamState& state) {
  // Goes to the recogniser only: in the buffer or in received it would shift the times and enter
  // the embedding.
  const std::vector<float> silence(kFlushSilence, 0.0f);
  state.stream->accept_waveform(silence);
  state.stream->input_finished();
  return process_stream(state, true);
}

void stream_worker(ChunkQueue& queue, std::uint8_t index, Recognizer& recognizer, SpeakerExtractor* extractor,
                   Output& output) {
  StreamState state(index, recognizer, extractor, output);
  while (auto chunk = queue.pop()) {
    feed_samples(state, *chunk);
    process_stream(state, false);
  }
  flush_stream(state);
}

std::vector<std::string> run_live(ByteSource& input, Output& output, Recognizer& recognizer,
                                  SpeakerExtractor* extractor) {
  // Declared outside the block so that the queues and results outlive the threads that refer to
  // them.
  ChunkQueue queues[2] = {ChunkQueue(kQueueCapacity), ChunkQueue(kQueueCapacity)};
  std::optional<std::string> died[2];  // each written by its own worker, read after both are joined
  {
    std::vector<std::jthread> workers;
    for (std::uint8_t index = 0; index < 2; ++index) {
      workers.emplace_back([&, index] {
        died[index] = run_worker("stream " + std::to_string(index), [&] {
          stream_worker(queues[index], index, recognizer, index == 1 ? extractor : nullptr, output);
        });
        // Whatever ended the worker, the reader must not wait on its queue any longer.
        queues[index].refuse();
      });
    }
    read_frames(input, output,
                [&](std::uint8_t stream, std::vector<float> chunk) { return queues[stream].push(std::move(chunk)); });
    // Must come before the block ends, where the jthreads join: the workers leave their loops only
    // when pop gives no more chunks.
    for (auto& queue : queues) queue.close();
  }
  return collect_failures(died);
}

}  // namespace kivo::live_engine
