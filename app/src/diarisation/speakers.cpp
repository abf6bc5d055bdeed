/*
 * Asks the diarisation server for speaker turns through a client that lives for one call, and
 * writes a result's speakers into transcript segments as their final labels.
 */
#include "diarisation/speakers.h"

#include "diarisation/merge.h"

namespace kivo::diarisation {

namespace fs = std::filesystem;

SidecarSpeakerTurns::SidecarSpeakerTurns(fs::path app_data, SidecarOptions options, std::uint16_t port)
    : app_data_(std::move(app_data)), options_(std::move(options)), port_(port) {}

std::expected<DiarisationResult, DiarisationError> SidecarSpeakerTurns::diarise(
    const fs::path& audio, std::optional<std::uint64_t> num_speakers) {
  const fs::path models = app_data_ / kModelsFolderName;
  std::error_code ec;
  // A missing folder and a failed lookup both give nullopt: this overload reports through ec
  // instead of throwing.
  const auto models_dir = fs::is_directory(models, ec) ? std::optional(models) : std::nullopt;
  DiarisationClient client(port_);
  return diarisation::diarise(client, audio, num_speakers, models_dir, options_);
}

void apply_speaker_turns(std::vector<transcription::TranscriptSegment>& segments, const DiarisationResult& result) {
  assign_remote_speakers(segments, result.segments);
  relabel_speakers(segments);
}

}  // namespace kivo::diarisation
