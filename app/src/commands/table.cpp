/*
 * Builds the list of commands once and answers lookups by name, and works out lanes and
 * application objects from a call. The families add their commands while the table is built;
 * afterwards it is const to callers, so the pointers a lookup hands out stay good. The lane
 * helpers turn a call's folder names into lane keys before it waits, while the argument takers run
 * just before the body.
 */
#include "commands/table.h"

#include <stdexcept>

#include "app.h"
#include "commands/lanes.h"
#include "storage/merging.h"
#include "storage/recording.h"

namespace kivo::commands {

void Table::add(Command command) {
  if (index_.contains(command.name)) throw std::logic_error("command " + command.name + " registered twice");
  // The index holds positions, not pointers, since a growing vector moves its commands: the first
  // command gets 0, the next 1.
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

namespace {

std::vector<std::string> lanes_of(const Call& call, const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  if (!call.state) return keys;
  const auto recordings = call.state->settings.copy().storage_dir / kRecordingsDir;
  for (const auto& name : names) {
    // Bad names are skipped one by one: a list of three names with one invalid still gives two
    // keys.
    if (valid_recording_name(name)) keys.push_back(recording_lane(recordings / name));
  }
  return keys;
}

}  // namespace

std::function<std::vector<std::string>(const Call&)> lane_of_recording(std::string key) {
  return [key = std::move(key)](const Call& call) {
    auto name = take_text(call.args, call.command, key);
    return name ? lanes_of(call, {*name}) : std::vector<std::string>{};
  };
}

std::function<std::vector<std::string>(const Call&)> lanes_of_recordings(std::string key) {
  return [key = std::move(key)](const Call& call) {
    auto names = take_text_list(call.args, call.command, key);
    return names ? lanes_of(call, *names) : std::vector<std::string>{};
  };
}

namespace arg {

Taken<State::type> State::take(const Call& call) const {
  // Refused here, so a body can use the pointer without testing it for null.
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
