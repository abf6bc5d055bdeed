#include "live/speakers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kivo::live {
namespace {

constexpr std::size_t kDim = 16;

std::vector<float> axis(std::size_t i, float v = 1.0F) {
  std::vector<float> e(kDim, 0.0F);
  e[i] = v;
  return e;
}

std::vector<float> mix(std::size_t i, float a, std::size_t j, float b) {
  std::vector<float> e(kDim, 0.0F);
  e[i] = a;
  e[j] = b;
  return e;
}

using Embedding = std::optional<std::vector<float>>;

std::vector<std::uint64_t> ids(const SpeakerTracker& t) {
  std::vector<std::uint64_t> out;
  for (const auto& s : t.speakers) out.push_back(s.id);
  return out;
}

TEST(SpeakerTracker, LabelsACallsRemoteFinalsThroughJoinsNewSpeakersAndAMerge) {
  SpeakerTracker t;
  EXPECT_EQ(assign_speaker(t, axis(0)), "Speaker 1");
  // The same voice again joins and adds its unit vector.
  EXPECT_EQ(assign_speaker(t, axis(0, 5.0F)), "Speaker 1");
  EXPECT_EQ(t.speakers.at(0).sum, axis(0, 2.0F));
  // Exactly the threshold (as a 32-bit float) still joins.
  const std::vector<float> at_threshold = mix(0, 0.7F, 1, 0.71414286F);
  ASSERT_EQ(cosine_similarity(t.speakers[0].sum, at_threshold), 0.7F);
  EXPECT_EQ(assign_speaker(t, at_threshold), "Speaker 1");
  // A length no speaker has always founds a new one.
  EXPECT_EQ(assign_speaker(t, std::vector<float>{0.0F, 1.0F}), "Speaker 2");
  // No usable embedding repeats the last label and changes nothing.
  EXPECT_EQ(assign_speaker(t, std::nullopt), "Speaker 2");
  EXPECT_EQ(assign_speaker(t, std::vector<float>(kDim, 0.0F)), "Speaker 2");
  EXPECT_EQ(assign_speaker(t, std::vector<float>{}), "Speaker 2");
  EXPECT_EQ(t.speakers.size(), 2U);

  for (std::size_t i = 2; i <= 6; ++i) EXPECT_EQ(assign_speaker(t, axis(i)), speaker_label(i + 1));
  // Like Speaker 7 (0.6) but below the threshold: Speaker 8, and the closest pair of all.
  EXPECT_EQ(assign_speaker(t, mix(6, 0.6F, 7, 0.8F)), "Speaker 8");
  ASSERT_EQ(t.speakers.size(), 8U);

  // A ninth voice: 7 and 8 merge into 7, the newcomer takes id 9, eight speakers remain.
  EXPECT_EQ(assign_speaker(t, axis(9)), "Speaker 9");
  EXPECT_EQ(ids(t), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 9}));
  const std::vector<float> merged = mix(6, 1.6F, 7, 0.8F);
  for (std::size_t i = 0; i < kDim; ++i) EXPECT_FLOAT_EQ(t.speakers[6].sum[i], merged[i]) << i;
  EXPECT_EQ(t.last_id, 9U);
  EXPECT_EQ(assign_speaker(t, std::nullopt), "Speaker 9");
  // Speaker 8's voice now finds the merged speaker.
  EXPECT_EQ(assign_speaker(t, mix(6, 0.6F, 7, 0.8F)), "Speaker 7");
}

TEST(SpeakerTracker, GivesNoLabelWithoutAUsableEmbeddingBeforeTheFirstSpeaker) {
  SpeakerTracker t;
  EXPECT_EQ(assign_speaker(t, std::nullopt), std::nullopt);
  EXPECT_EQ(assign_speaker(t, std::vector<float>(4, 0.0F)), std::nullopt);
  EXPECT_EQ(assign_speaker(t, std::vector<float>{1e-7F, 0.0F}), std::nullopt);
  EXPECT_EQ(assign_speaker(t, std::vector<float>{INFINITY, 1.0F}), std::nullopt);
  EXPECT_EQ(assign_speaker(t, std::vector<float>{NAN, 1.0F}), std::nullopt);
  EXPECT_TRUE(t.speakers.empty());
  EXPECT_EQ(t.next_id, 1U);
}

TEST(SpeakerTracker, RepeatsTheMostRecentLabelForAFinalWithoutEmbedding) {
  SpeakerTracker t;
  for (std::size_t i = 0; i < 3; ++i) assign_speaker(t, axis(i));
  EXPECT_EQ(assign_speaker(t, std::nullopt), "Speaker 3");
  EXPECT_EQ(assign_speaker(t, axis(0)), "Speaker 1");
  EXPECT_EQ(assign_speaker(t, std::nullopt), "Speaker 1");
}

struct TieCase {
  const char* name;
  std::vector<std::vector<float>> before;  // founds one speaker each
  std::vector<float> next;
  std::string label;
  std::vector<std::uint64_t> ids_after;
};

TEST(SpeakerTracker, BreaksTies) {
  const float h = 0.70710678F;
  const std::vector<TieCase> cases = {
      {"equal best match: the later speaker", {axis(0), axis(1)}, mix(0, h, 1, h), "Speaker 2", {1, 2}},
      {"equal best match among three: the last", {axis(0), axis(1), axis(2)}, mix(0, 1, 1, 1), "Speaker 2", {1, 2, 3}},
      {"equal merge pairs: the first pair",
       {axis(0), axis(1), axis(2), axis(3), axis(4), axis(5), axis(6), axis(7)},
       axis(8),
       "Speaker 9",
       {1, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SpeakerTracker t;
    for (const auto& e : c.before) assign_speaker(t, e);
    EXPECT_EQ(assign_speaker(t, c.next), c.label) << c.name;
    EXPECT_EQ(ids(t), c.ids_after) << c.name;
  }
}

}  // namespace
}  // namespace kivo::live
