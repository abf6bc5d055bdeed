#pragma once
// Stable "Speaker N" labels for the other side of a call, from the speaker embeddings the live
// engine attaches to remote finals: each embedding joins the most similar known speaker when it
// is close enough, else founds a new one. At most eight speakers are kept; a ninth makes the two
// most alike merge first, so numbers can go past 8 while labels already given never change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::live {

struct SpeakerCluster {
  std::vector<float> sum;  // the unit vectors assigned to this speaker, added up
  std::uint64_t id = 0;
};

struct SpeakerTracker {
  std::optional<std::uint64_t> last_id;
  std::vector<SpeakerCluster> speakers;  // in order of creation
  std::uint64_t next_id = 1;
  std::size_t max_speakers = 8;
  float threshold = 0.7F;
};

// "Speaker 3".
std::string speaker_label(std::uint64_t id);

// Cosine similarity over the common length, in 32-bit floats; 0 when either side has no energy.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// The label for one remote final. Without a usable embedding the last label is repeated (none
// before the first speaker).
std::optional<std::string> assign_speaker(SpeakerTracker& tracker, const std::optional<std::vector<float>>& embedding);

}  // namespace kivo::live
