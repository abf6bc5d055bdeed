// Until the command dispatcher is part of the build, the shell's tests get its one free
// function from here. Weak, so the dispatcher's own definition wins once it is linked.
#include "commands/dispatcher.h"

namespace kivo::commands {

__attribute__((weak)) std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace kivo::commands
