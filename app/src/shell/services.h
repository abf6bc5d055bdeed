#pragma once
// The real services behind the small interfaces the commands and the start-up recovery were
// written against: the transcription queue and the update check, which the setup sequence puts
// into the shared state.
#include <memory>

#include "commands/services.h"
#include "detection/pass.h"
#include "diarisation/speakers.h"
#include "shell/recovery.h"
#include "shell/setup.h"
#include "transcription/queue.h"
#include "transcription/speakers.h"

namespace kivo::shell {

// Both take the queue's lock for each call, as the commands that use the queue directly do.
std::shared_ptr<commands::TranscriptionQueuePort> queue_port(std::shared_ptr<transcription::TranscriptionQueue> queue);
std::shared_ptr<RecoveryQueue> recovery_queue(std::shared_ptr<transcription::TranscriptionQueue> queue);

// The transcription pipeline's speaker step on speaker identification's turns: remote segments
// take their speaker, then every label becomes "You" or "Speaker N".
std::shared_ptr<transcription::SpeakerLabeller> speaker_labeller(std::shared_ptr<diarisation::SpeakerTurnSource> turns);

// The recovery's "Try again", finishing with the same helpers as the start-up sweep.
std::shared_ptr<commands::RecoveryRetry> recovery_retry(RecoveryEnv env);

// The process-wide update check on the build's manifest address.
std::shared_ptr<commands::UpdateCheck> update_check();

// The meeting monitor's thread: passes over `sources` every 15 seconds, recording through the
// state's recorder and stopping as the stop command does.
ThreadBody meeting_monitor_body(detection::DetectionSources sources);

}  // namespace kivo::shell
