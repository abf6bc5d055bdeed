#pragma once
// The speaker step of a two-track transcription as the pipeline sees it: something that tells the
// remote voices of the system track apart and relabels the transcript's segments. The
// speaker-identification client plugs in here; without one the transcript keeps "remote" and
// "you".
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/transcript.h"

namespace kivo::transcription {

// What an identification found, for the pipeline's diagnostic line.
struct SpeakerReport {
  std::size_t speakers = 0;  // voices the server counted
  std::size_t turns = 0;     // speaker turns it returned
};

class SpeakerLabeller {
 public:
  virtual ~SpeakerLabeller() = default;
  // Identifies the voices of `system_wav` (16 kHz mono) and, on success, relabels `segments` in
  // place ("you" becomes "You", remote voices "Speaker N"). On failure the segments are left as
  // they were and the error is the text to report.
  virtual std::expected<SpeakerReport, std::string> label(std::vector<TranscriptSegment>& segments,
                                                          const std::filesystem::path& system_wav,
                                                          const std::optional<std::filesystem::path>& models_dir) = 0;
};

}  // namespace kivo::transcription
