#pragma once
// Named events to the pages. The shell delivers them; tests record them.
#include <string>
#include <string_view>

#include "util/json.h"

namespace kivo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends to every page. Delivery failures are the sink's own business.
  virtual void emit(std::string_view event, const json::Ordered& payload) = 0;
};

}  // namespace kivo
