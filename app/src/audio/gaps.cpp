/*
 * Keeps a capture's track faults and silent gaps in mutex-guarded lists, and maps gap causes to
 * stored names and back. begin() opens a gap; end() or settle() closes it, finding it by track and
 * cause among entries without an end. Readers get copies, taken under the lock.
 */
#include "audio/gaps.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace kivo::audio {

namespace {
// Both look-ups read this table: a cause without a row here would be stored as "device_lost" and
// read back as DeviceLost.
constexpr std::array<std::pair<GapCause, std::string_view>, 7> kGapCauseNames{{
    {GapCause::DeviceLost, "device_lost"},
    {GapCause::DefaultChanged, "default_changed"},
    {GapCause::ServerLost, "server_lost"},
    {GapCause::ServerStalled, "server_stalled"},
    {GapCause::NotSaved, "not_saved"},
    {GapCause::NotKept, "not_kept"},
    {GapCause::NotDelivered, "not_delivered"},
}};
}  // namespace

std::string_view gap_cause_name(GapCause cause) {
  for (const auto& [c, name] : kGapCauseNames) {
    if (c == cause) return name;
  }
  return "device_lost";
}

std::optional<GapCause> gap_cause_from_name(std::string_view name) {
  for (const auto& [c, n] : kGapCauseNames) {
    if (n == name) return c;
  }
  return std::nullopt;
}

void TrackFaults::add(Track track, AudioError error) {
  std::lock_guard g(mutex_);
  if (std::ranges::any_of(faults_, [&](const TrackFault& f) { return f.track == track; })) return;
  faults_.push_back({track, std::move(error)});
}

std::vector<TrackFault> TrackFaults::list() const {
  std::lock_guard g(mutex_);
  return faults_;
}

void TrackGaps::begin(Track track, GapCause cause, std::string detail, double at_seconds) {
  std::lock_guard g(mutex_);
  // Closed gaps don't count, so a cause that returns gets a new entry; a repeat while open keeps
  // the first detail and start.
  if (std::ranges::any_of(
          gaps_, [&](const TrackGap& gap) { return gap.track == track && gap.cause == cause && !gap.end_seconds; }))
    return;
  gaps_.push_back({track, cause, std::move(detail), at_seconds, std::nullopt});
}

void TrackGaps::end(Track track, GapCause cause, double at_seconds) {
  std::lock_guard g(mutex_);
  for (auto& gap : gaps_) {
    // An end before the start is raised to it: 4.0 for a gap begun at 5.0 gives 5.0, an empty gap
    // that stays listed.
    if (gap.track == track && gap.cause == cause && !gap.end_seconds)
      gap.end_seconds = std::max(at_seconds, gap.start_seconds);
  }
}

void TrackGaps::settle(Track track, GapCause cause, double start_seconds, double end_seconds) {
  std::lock_guard g(mutex_);
  for (auto& gap : gaps_) {
    if (gap.track == track && gap.cause == cause && !gap.end_seconds) {
      // The entry keeps its place though its start moves, so the list may not be sorted by
      // start_seconds.
      gap.start_seconds = start_seconds;
      gap.end_seconds = std::max(end_seconds, start_seconds);
    }
  }
}

std::vector<TrackGap> TrackGaps::list() const {
  std::lock_guard g(mutex_);
  return gaps_;
}

std::vector<TrackGap> TrackGaps::open() const {
  std::lock_guard g(mutex_);
  std::vector<TrackGap> out;
  std::ranges::copy_if(gaps_, std::back_inserter(out), [](const TrackGap& gap) { return !gap.end_seconds; });
  return out;
}

}  // namespace kivo::audio
