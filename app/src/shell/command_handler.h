#pragma once
// How the shell reaches the command table: the dispatcher's invoke_handler, or a test's double.
#include <functional>
#include <string_view>

#include "commands/dispatcher.h"

namespace kivo::shell {

// Called on the main thread. False when no command has this name (the caller then rejects
// the call with commands::command_not_found_text).
using CommandHandler = std::function<bool(std::string_view name, std::string_view args_json, commands::Responder)>;

}  // namespace kivo::shell
