#pragma once
// The real services behind the small interfaces the commands and the start-up recovery were
// written against: the transcription queue and the update check, put together at start-up.
#include <memory>

#include "commands/services.h"
#include "shell/recovery.h"
#include "transcription/queue.h"

namespace kivo::shell {

// Both take the queue's lock for each call, as the commands that use the queue directly do.
std::shared_ptr<commands::TranscriptionQueuePort> queue_port(std::shared_ptr<transcription::TranscriptionQueue> queue);
std::shared_ptr<RecoveryQueue> recovery_queue(std::shared_ptr<transcription::TranscriptionQueue> queue);

// The process-wide update check on the build's manifest address.
std::shared_ptr<commands::UpdateCheck> update_check();

// Fills the state's service slots that are still empty from what the state already holds.
void connect_services(AppState& state);

}  // namespace kivo::shell
