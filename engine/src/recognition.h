#pragma once
// Per-stream streaming recognition: partials while a phrase runs, a final at each phrase end, the
// stream cut after the last word and the rest fed again, repeated words removed.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chunk_queue.h"
#include "protocol.h"
#include "recognizer.h"

namespace kivo::live_engine {

struct StreamState {
  StreamState(std::uint8_t index, Recognizer& recognizer, SpeakerExtractor* extractor, Output& output)
      : index(index), stream(recognizer.create_stream()), extractor(extractor), output(&output) {}

  std::uint8_t index;
  std::unique_ptr<RecognitionStream> stream;
  std::vector<float> buffer;  // audio since the last cut
  std::uint64_t offset = 0;   // samples cut from the front so far
  std::uint64_t received = 0;
  std::uint64_t segment = 0;
  std::string last_partial;
  std::vector<std::string> tail_words;  // normalised, at most 3
  SpeakerExtractor* extractor;          // stream 1 only, when a speaker model is loaded
  Output* output;
};

inline constexpr std::size_t kQueueCapacity = 25;

// Feeds new audio: to the recogniser, the buffer and the received count.
void feed_samples(StreamState& state, std::span<const float> samples);
// One pass after new audio, or the last one after the flush; returns the ends of the finals written.
std::vector<double> process_stream(StreamState& state, bool at_end);
// End of input: half a second of silence lets the recogniser finish the last words.
std::vector<double> flush_stream(StreamState& state);
void stream_worker(ChunkQueue& queue, std::uint8_t index, Recognizer& recognizer, SpeakerExtractor* extractor,
                   Output& output);

// Live mode: one worker per stream fed by the frame reader; returns when both workers are done, with the
// texts of the workers that died, in stream order.
std::vector<std::string> run_live(ByteSource& input, Output& output, Recognizer& recognizer,
                                  SpeakerExtractor* extractor);

// Runs a worker's body at the edge of its thread: none when it ran to its end, else "{name} stopped" and
// what stopped it.
template <typename Body>
std::optional<std::string> run_worker(const std::string& name, Body&& body) {
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    return name + " stopped: " + e.what();
  } catch (...) {
    return name + " stopped";
  }
}

// The texts of the workers that died, in worker order.
std::vector<std::string> collect_failures(std::span<std::optional<std::string>> died);

}  // namespace kivo::live_engine
