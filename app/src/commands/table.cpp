#include "commands/table.h"

#include <stdexcept>

namespace kivo::commands {

void Table::add(Command command) {
  if (index_.contains(command.name)) throw std::logic_error("command " + command.name + " registered twice");
  index_.emplace(command.name, commands_.size());
  commands_.push_back(std::move(command));
}

const Command* Table::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

const Table& command_table() {
  static const Table table = [] {
    Table t;
    register_inline_commands(t);
    register_summary_commands(t);
    register_model_commands(t);
    register_diarisation_commands(t);
    register_library_commands(t);
    register_merge_commands(t);
    register_settings_commands(t);
    register_update_commands(t);
    register_live_commands(t);
    register_recording_commands(t);
    register_transcript_commands(t);
    register_calendar_commands(t);
    return t;
  }();
  return table;
}

namespace arg {

Taken<State::type> State::take(const Call& call) const {
  if (!call.state)
    return std::unexpected(invalid_args_text(call.command, "state", "the application state is not set up"));
  return call.state;
}

Taken<App::type> App::take(const Call& call) const {
  if (!call.app) return std::unexpected(invalid_args_text(call.command, key, "the application handle is not set up"));
  return call.app;
}

}  // namespace arg

}  // namespace kivo::commands
