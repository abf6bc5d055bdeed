// kivo: the desktop application.
#include <memory>

#include "commands/dispatcher.h"
#include "shell/gtk/run.h"

namespace kivo {

int app_entry(int argc, char** argv) {
  shell::RunOptions options;
  // Skips argv[0], the program's own name.
  options.args.assign(argv + 1, argv + argc);
  options.table = shell::embedded_asset_table();
  // The shell calls this factory with the state and the application handle. The returned handler
  // shares ownership of the dispatcher, which therefore lives as long as any copy of the handler.
  options.commands = [](std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app) -> shell::CommandHandler {
    auto dispatcher = std::make_shared<commands::Dispatcher>(std::move(state), std::move(app));
    return [dispatcher](std::string_view name, std::string_view args, commands::Responder respond) {
      return dispatcher->invoke_handler(name, args, std::move(respond));
    };
  };
  return shell::run(std::move(options));
}

}  // namespace kivo

int main(int argc, char** argv) { return kivo::app_entry(argc, argv); }
