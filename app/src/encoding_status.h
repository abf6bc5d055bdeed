#pragma once
// The "encoding-status" event the pages hear while a recording's tracks are encoded, by the stop
// or by the recovery after a crash: one payload, so a failure shows the same either way.
#include <memory>
#include <string>
#include <vector>

#include "events.h"

namespace kivo {

void emit_encoding_status(const std::shared_ptr<EventSink>& events, const std::string& dir, const char* status,
                          const std::vector<std::string>& errors = {});

}  // namespace kivo
