#pragma once
// Runs a program to completion with given standard input, collecting its output (tests only).
#include <chrono>
#include <string>
#include <vector>

namespace kivo::live_engine::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when it ended by a signal or was killed at the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
  long peak_rss_kib = 0;  // the child's largest resident set
};

// Input is written while output is read, so neither pipe can fill up and stall the child.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input,
                       std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace kivo::live_engine::testing
