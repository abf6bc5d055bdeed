#pragma once
// The live modules behind the recording-started callback: the engine command from the settings
// and the installed live models, the phrases sent to the pages, and the engine session. The
// live feed for other programs and live suggestions are not part of this build: a feed cannot
// be opened (the callback logs why and goes on) and suggestions add no sink.
#include <memory>

#include "shell/recording_started.h"

namespace kivo::shell {

std::shared_ptr<LiveCallStarter> live_call_starter();

// Stores a stopped call's live.jsonl as its transcript; installed for the stop command at start-up.
std::expected<std::size_t, std::string> save_live_call_transcript(const std::filesystem::path& folder);

}  // namespace kivo::shell
