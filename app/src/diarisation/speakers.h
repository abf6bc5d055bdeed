#pragma once
// What the transcription pipeline asks of speaker identification, behind one small interface so
// that the pipeline can be tested with a fake: the turns of the system track, then the labels.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "diarisation/sidecar.h"
#include "storage/transcript.h"

namespace kivo::diarisation {

class SpeakerTurnSource {
 public:
  virtual ~SpeakerTurnSource() = default;
  // The speaker turns of a 16 kHz mono audio file; blocks until the server answers.
  virtual std::expected<DiarisationResult, DiarisationError> diarise(const std::filesystem::path& audio,
                                                                     std::optional<std::uint64_t> num_speakers) = 0;
};

// The real one: the sidecar on port 5002, started from the engine installed under the
// application data folder, with the downloaded models when their folder exists. A fresh client
// (600 s per request) for each call.
class SidecarSpeakerTurns final : public SpeakerTurnSource {
 public:
  explicit SidecarSpeakerTurns(std::filesystem::path app_data, SidecarOptions options = {},
                               std::uint16_t port = kDiarisationPort);
  std::expected<DiarisationResult, DiarisationError> diarise(const std::filesystem::path& audio,
                                                             std::optional<std::uint64_t> num_speakers) override;

 private:
  std::filesystem::path app_data_;
  SidecarOptions options_;
  std::uint16_t port_;
};

// The speaker step of a two-track transcript once the server answered: each "remote" segment
// takes its speaker, then every label becomes "You" or "Speaker N".
void apply_speaker_turns(std::vector<transcription::TranscriptSegment>& segments, const DiarisationResult& result);

}  // namespace kivo::diarisation
