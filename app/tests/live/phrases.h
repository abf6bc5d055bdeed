#pragma once
// Live phrases of a call named "call" as the segment handler hands them to the sinks; the
// microphone's are labelled "You", the other side's carry no speaker.
#include <optional>
#include <string>

#include "live/session.h"

namespace kivo::live::testing {

inline LiveSegment phrase(std::string stream, double start, std::optional<double> end, std::string text,
                          std::string kind = "final") {
  LiveSegment s;
  s.dir_name = "call";
  s.stream = std::move(stream);
  s.kind = std::move(kind);
  s.start = start;
  s.end = end;
  s.text = std::move(text);
  if (s.stream == "you") s.speaker = "You";
  return s;
}

}  // namespace kivo::live::testing
