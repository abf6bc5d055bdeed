#pragma once
// The "encoding-status" event the pages hear while a recording's tracks are encoded, by the stop
// or by the recovery after a crash: one payload, so a failure shows the same either way.
#include <memory>
#include <string>
#include <vector>

#include "events.h"
#include "storage/finalising.h"

namespace kivo {

// With failures, the payload's `error` tells each in one short sentence (failure_sentences); the
// whole errors are in the log.
void emit_encoding_status(const std::shared_ptr<EventSink>& events, const std::string& dir, const char* status,
                          const std::vector<FinishFailure>& failures = {});

}  // namespace kivo
