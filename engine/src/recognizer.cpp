/*
 * Reads the recogniser's JSON into text and token times; a missing key leaves its field empty, but
 * one of the wrong type empties the whole result.
 */
#include "recognizer.h"

#include <nlohmann/json.hpp>

#include "words.h"

namespace kivo::live_engine {

RecognitionResult parse_recognition_result(std::string_view json) {
  // The false makes malformed JSON come back as a discarded value instead of an exception.
  const auto doc = nlohmann::json::parse(repair_utf8(json), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  RecognitionResult result;
  if (const auto text = doc.find("text"); text != doc.end()) {
    if (!text->is_string()) return {};
    result.text = text->get<std::string>();
  }
  if (const auto times = doc.find("timestamps"); times != doc.end()) {
    if (!times->is_array()) return {};
    for (const auto& t : *times) {
      if (!t.is_number()) return {};
      result.timestamps.push_back(t.get<float>());
    }
  }
  return result;
}

}  // namespace kivo::live_engine
