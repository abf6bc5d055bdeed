#pragma once
// A recogniser and an extractor whose answers the test scripts, and an output that keeps its lines.
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol.h"
#include "recognizer.h"

namespace kivo::live_engine::testing {

// One processing pass: what the recogniser answers when asked for its result and for an endpoint.
struct ScriptStep {
  std::string text;
  std::vector<float> timestamps;
  bool endpoint = false;
};

struct StreamLog {
  std::size_t accepted = 0;                 // every sample fed, flush silence and re-feeds included
  std::vector<std::size_t> refed_at_reset;  // samples fed right after each reset
  int resets = 0;
  int passes = 0;  // results asked for: one per processing pass
  bool finished = false;
};

class ScriptedStream final : public RecognitionStream {
 public:
  ScriptedStream(std::deque<ScriptStep>* script, StreamLog* log) : script_(script), log_(log) {}
  void accept_waveform(std::span<const float> samples) override {
    log_->accepted += samples.size();
    if (after_reset_) log_->refed_at_reset.back() += samples.size();
  }
  bool is_ready() override { return false; }
  void decode() override {}
  RecognitionResult result() override {
    ++log_->passes;
    after_reset_ = false;
    if (script_->empty()) {
      current_ = {};
    } else {
      current_ = script_->front();
      script_->pop_front();
    }
    return {current_.text, current_.timestamps};
  }
  bool is_endpoint() override { return current_.endpoint; }
  void reset() override {
    ++log_->resets;
    log_->refed_at_reset.push_back(0);
    after_reset_ = true;
  }
  void input_finished() override { log_->finished = true; }

 private:
  std::deque<ScriptStep>* script_;
  StreamLog* log_;
  ScriptStep current_;
  bool after_reset_ = false;
};

// Every stream it creates follows the same script and log (tests create one stream at a time).
class ScriptedRecognizer final : public Recognizer {
 public:
  std::deque<ScriptStep> script;
  StreamLog log;
  std::unique_ptr<RecognitionStream> create_stream() override {
    return std::make_unique<ScriptedStream>(&script, &log);
  }
};

// Gives every stream its own script and log, so that the two workers of live mode share nothing.
class PerStreamRecognizer final : public Recognizer {
 public:
  std::unique_ptr<RecognitionStream> create_stream() override {
    std::lock_guard lock(mutex_);
    auto& log = logs_.emplace_back();
    auto& script = scripts_.emplace_back();
    return std::make_unique<ScriptedStream>(&script, &log);
  }
  std::deque<testing::StreamLog> logs_;
  std::deque<std::deque<ScriptStep>> scripts_;

 private:
  std::mutex mutex_;
};

// Answers with the number of samples it was given, repeated over its dimension.
class CountingExtractor final : public SpeakerExtractor {
 public:
  explicit CountingExtractor(std::int32_t dim) : dim_(dim) {}
  std::int32_t dim() const override { return dim_; }
  std::optional<std::vector<float>> compute(std::span<const float> samples) override {
    sizes.push_back(samples.size());
    return std::vector<float>(static_cast<std::size_t>(dim_), static_cast<float>(samples.size()));
  }
  std::vector<std::size_t> sizes;

 private:
  std::int32_t dim_;
};

class CapturedOutput {
 public:
  CapturedOutput()
      : output([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          text_ += line;
        }) {}
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }
  std::vector<nlohmann::json> lines() {
    std::vector<nlohmann::json> parsed;
    const std::string all = text();
    std::size_t at = 0;
    while (at < all.size()) {
      const auto nl = all.find('\n', at);
      parsed.push_back(nlohmann::json::parse(all.substr(at, nl - at)));
      at = nl + 1;
    }
    return parsed;
  }
  Output output;

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace kivo::live_engine::testing
