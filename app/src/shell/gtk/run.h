#pragma once
// The program from its entry to the running event loop.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/setup.h"

namespace kivo::shell {

inline constexpr const char* kApplicationId = "com.kivo.recorder";

struct RunOptions {
  std::vector<std::string> args;  // without the program name
  std::span<const AssetRow> table;
  // Builds the command door once the state and the handle exist (after the setup sequence).
  std::function<CommandHandler(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>)> commands;
  // Each empty slot takes this desktop's own part: the recorder records from its sound server
  // and display, the recovery sweep runs on the storage root, and so on.
  SetupSlots slots;
  std::shared_ptr<UriLauncher> launcher;
  std::shared_ptr<Notifier> notifier;
  std::chrono::milliseconds quit_wait{10000};
  bool console_to_stdout = false;
  std::function<void(int)> exit;  // default: flush the log and end the process
};

// Decodes the page table on a thread with an 8 MiB stack; the error names the bad row.
std::expected<PageAssets, std::string> build_context(std::span<const AssetRow> table);

// Runs the application; returns the exit status (a quit ends the process itself). Without a
// display it says so and returns 1; a page table that does not decode is 101.
int run(RunOptions options);

}  // namespace kivo::shell
