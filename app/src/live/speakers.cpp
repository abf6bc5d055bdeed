/*
 * Gives each voice embedding a lasting speaker label by comparing directions. assign_speaker
 * scales the embedding to unit length, finds the cluster with the most similar sum, and either
 * adds to it or founds a new one, merging two clusters first when the tracker is full. All state
 * lives in the caller's tracker, which has no lock here.
 */
#include "live/speakers.h"

#include <algorithm>
#include <cmath>

namespace kivo::live {

std::string speaker_label(std::uint64_t id) { return "Speaker " + std::to_string(id); }

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float dot = 0.0F;
  float aa = 0.0F;
  float bb = 0.0F;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  // Written as a negation so that NaN also ends here.
  if (!(aa > 0.0F) || !(bb > 0.0F)) return 0.0F;
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

namespace {

void add_into(std::vector<float>& into, std::span<const float> from) {
  const std::size_t n = std::min(into.size(), from.size());
  for (std::size_t i = 0; i < n; ++i) into[i] += from[i];
}

// Makes room for one more speaker by folding the two most alike into the earlier of them.
void merge_closest(SpeakerTracker& t) {
  std::size_t best_i = 0;
  std::size_t best_j = 1;
  float best = -INFINITY;
  bool found = false;
  for (std::size_t i = 0; i < t.speakers.size(); ++i) {
    for (std::size_t j = i + 1; j < t.speakers.size(); ++j) {
      const float s = cosine_similarity(t.speakers[i].sum, t.speakers[j].sum);
      if (!found || s > best) {
        best = s;
        best_i = i;
        best_j = j;
        found = true;
      }
    }
  }
  // With fewer than two speakers there is no pair to merge.
  if (!found) return;
  SpeakerCluster removed = std::move(t.speakers[best_j]);
  // best_j is greater than best_i, so erasing it leaves best_i valid.
  t.speakers.erase(t.speakers.begin() + static_cast<std::ptrdiff_t>(best_j));
  add_into(t.speakers[best_i].sum, removed.sum);
  // Otherwise a later final without an embedding would repeat a label whose cluster is gone.
  if (t.last_id == removed.id) t.last_id = t.speakers[best_i].id;
}

}  // namespace

std::optional<std::string> assign_speaker(SpeakerTracker& t, const std::optional<std::vector<float>>& embedding) {
  float norm = 0.0F;
  if (embedding && !embedding->empty()) {
    float squares = 0.0F;
    for (float v : *embedding) squares += v * v;
    norm = std::sqrt(squares);
  }
  // Rejects silence-like vectors, which would blow up in the division, as well as NaN and
  // overflow.
  const bool usable = norm > 1e-6F && std::isfinite(norm);
  if (!usable) {
    if (t.last_id) return speaker_label(*t.last_id);
    return std::nullopt;
  }

  std::vector<float> unit(embedding->size());
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = (*embedding)[i] / norm;

  std::optional<std::size_t> best;
  float best_similarity = 0.0F;
  for (std::size_t i = 0; i < t.speakers.size(); ++i) {
    // Vectors of another length aren't comparable with this one.
    if (t.speakers[i].sum.size() != unit.size()) continue;
    const float s = cosine_similarity(t.speakers[i].sum, unit);
    if (!best || s >= best_similarity) {  // a later cluster wins a tie
      best = i;
      best_similarity = s;
    }
  }
  // With a threshold of 0.7 and a sum of (1, 0), the embedding (4, 3) becomes (0.8, 0.6), scores
  // 0.8 and joins; (3, 4) scores 0.6 and founds a new speaker.
  if (best && best_similarity >= t.threshold) {
    auto& cluster = t.speakers[*best];
    add_into(cluster.sum, unit);
    t.last_id = cluster.id;
    return speaker_label(cluster.id);
  }

  if (t.speakers.size() >= t.max_speakers) merge_closest(t);
  // Ids are not reused after a merge, so labels stay unambiguous.
  const std::uint64_t id = t.next_id++;
  t.speakers.push_back(SpeakerCluster{std::move(unit), id});
  t.last_id = id;
  return speaker_label(id);
}

}  // namespace kivo::live
