#pragma once
// The live modules behind the recording-started callback: the engine command from the settings
// and the installed live models, the phrases sent to the pages, the live feed for other
// programs, live suggestions from the local model, and the engine session, which keeps the feed
// where the live commands find it.
#include <memory>

#include "live/steering.h"
#include "shell/recording_started.h"

namespace kivo::shell {

// `steering` says where live suggestions find the local model server.
std::shared_ptr<LiveCallStarter> live_call_starter(live::SteeringOptions steering = {});

// Stores a stopped call's live.jsonl as its transcript; installed for the stop command at start-up.
std::expected<std::size_t, std::string> save_live_call_transcript(const std::filesystem::path& folder);

}  // namespace kivo::shell
