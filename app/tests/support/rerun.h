#pragma once
// Runs one test of the running test program again in a child process under another program (a
// mount namespace with a small disk, a tracer), for tests of what only such a process shows.
// The copy knows it is the one by an environment variable the caller chooses.
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::testing {

// Runs `test` (a --gtest_filter) again in a mount namespace of its own (a user namespace too,
// so no root is needed where the system allows that), with a tmpfs of `size` ("4m") mounted on a
// fresh folder whose path is in `variable`. Skips the calling test where no such disk can be
// mounted, and passes on the copy's outcome (its skip too).
void run_on_a_small_disk(const std::string& test, const char* size, const char* variable);

// Runs `test` again with `variable` set to `value`, under `wrapper` (its program and arguments,
// before the test program's own), and passes on the copy's outcome.
void run_again_under(const std::vector<std::string>& wrapper, const std::string& test, const char* variable,
                     const std::string& value);

}  // namespace kivo::testing
