#pragma once
// The program entry of kivo-live, apart from the process's own standard streams.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "bench.h"
#include "protocol.h"
#include "sherpa_backend.h"

namespace kivo::live_engine {

struct EngineIo {
  ByteSource& input;
  Output& output;
  std::function<void(std::string_view)> error_text;  // standard error
  std::function<void(std::string_view)> plain_text;  // standard output outside the line protocol
  BenchClock& clock;
};

// Runs the engine on the arguments after the program name; returns the exit code.
int run_engine(std::span<const std::string> args, EngineIo& io, ModelLoader& loader);

}  // namespace kivo::live_engine
