#pragma once
// The one table of commands the pages can call: name, how it runs, its arguments in the order
// they are taken, and the wrapper that takes them and calls the body.
//
// A module registers each of its commands with one entry, beside the bodies:
//
//   table.add(sync_command("rename_speaker", &rename_speaker, text("dirName"), text("oldName"),
//                          text("newName"), state()));
//
// The body receives the taken values in that order (std::string, std::optional<std::string>,
// std::uint64_t, std::optional<std::uint64_t>, bool, std::optional<bool>,
// std::vector<std::string>, AppConfig, std::shared_ptr<AppState>, std::shared_ptr<AppHandle>)
// and returns a value `write_answer` can write, nothing, or std::expected of either with an
// error text or an error record. The first argument that cannot be taken rejects the call
// before the body runs.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/answer.h"
#include "commands/args.h"

namespace kivo {
struct AppState;
class AppHandle;
}  // namespace kivo

namespace kivo::commands {

// Where a command's body runs.
// - Sync: on the caller's thread, the window's main loop, before the call returns. Only bodies
//   that read memory or the application's own small files, and take no lock that slow work
//   holds.
// - Async: on the dispatcher's pool of short work. Bodies that read a recording's files (other
//   programs can put anything there, and a folder lock may be held by a save), talk to the
//   sound server, the X display, the keyring or the notification service, start or wait on a
//   program, or wait on a lock held by such work: each is bounded by its own time limits.
// - Blocking: on a thread of its own. Bodies that wait on a person (a dialog, a sign-in), a
//   server or a long job (a merge, a check): they would otherwise hold the short ones up,
//   recording control among them.
// - Generation: in a line of its own with a few threads. Language-model generations (a summary),
//   minutes each: the server works on a few at a time anyway, and nothing the user does waits
//   behind them.
enum class Runs { Sync, Async, Blocking, Generation };

// One call as the wrapper sees it.
struct Call {
  std::string_view command;
  CallArgs& args;
  const std::shared_ptr<AppState>& state;
  const std::shared_ptr<AppHandle>& app;
};

struct Command {
  std::string name;
  Runs runs = Runs::Sync;
  std::vector<ArgInfo> args;
  std::function<Outcome(const Call&)> invoke;
  // Optional, for a call that may wait for its thread: asked on the caller's thread before it
  // waits, from memory alone. Refuses the call at once with a text, or gives what the call holds
  // until it has been answered.
  std::function<std::expected<std::shared_ptr<void>, std::string>(const Call&)> admit;
  // Optional, for a call that changes (or must see every earlier change of) recording folders:
  // the lane keys of those folders, asked on the caller's thread from memory alone. The call then
  // runs after every call received before it for any of them, and before every later one
  // (commands/lanes.h). A call whose arguments cannot be taken takes no lane: it changes nothing.
  std::function<std::vector<std::string>(const Call&)> lanes;

  // Whether any argument comes from the page's JSON; the argument text of a command that
  // takes none is never parsed.
  bool reads_arguments() const {
    for (const auto& a : args) {
      if (a.kind != ArgKind::State && a.kind != ArgKind::AppHandle) return true;
    }
    return false;
  }
};

class Table {
 public:
  // A name added twice is a programming error: std::logic_error.
  void add(Command command);
  // Exact, case-sensitive match; null when no command has this name.
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Command> commands_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Every command of the application, registered once on first use by the families listed in
// table.cpp.
const Table& command_table();

// The families; each lives in its own commands/ file beside its bodies.
void register_inline_commands(Table& table);
void register_summary_commands(Table& table);
void register_model_commands(Table& table);
void register_diarisation_commands(Table& table);
void register_library_commands(Table& table);
void register_merge_commands(Table& table);
void register_settings_commands(Table& table);
void register_update_commands(Table& table);
void register_live_commands(Table& table);
void register_recording_commands(Table& table);
void register_transcript_commands(Table& table);
void register_calendar_commands(Table& table);

// The lanes of the recording a call names under `key` (a folder name), or of each one of a list
// of them: the folder under the storage root in use when the call is received. A name no folder
// can have gives no lane.
std::function<std::vector<std::string>(const Call&)> lane_of_recording(std::string key = "dirName");
std::function<std::vector<std::string>(const Call&)> lanes_of_recordings(std::string key);

// The command with its calls in those lanes.
inline Command in_lanes(Command command, std::function<std::vector<std::string>(const Call&)> lanes) {
  command.lanes = std::move(lanes);
  return command;
}

// Argument descriptions: what each argument is and how to take it.
namespace arg {

template <class T, ArgKind K, Taken<T> (*Take)(CallArgs&, std::string_view, std::string_view)>
struct FromJson {
  using type = T;
  std::string key;
  ArgInfo info() const { return {key, K}; }
  Taken<T> take(const Call& call) const { return Take(call.args, call.command, key); }
};

// A text argument, or a list of texts, with the most bytes each text may hold.
template <class T, ArgKind K, Taken<T> (*Take)(CallArgs&, std::string_view, std::string_view, std::size_t)>
struct TextFromJson {
  using type = T;
  std::string key;
  std::size_t max_bytes = kMaxTextBytes;
  ArgInfo info() const { return {key, K}; }
  Taken<T> take(const Call& call) const { return Take(call.args, call.command, key, max_bytes); }
};

using Text = TextFromJson<std::string, ArgKind::Text, &take_text>;
using OptionalText = TextFromJson<std::optional<std::string>, ArgKind::OptionalText, &take_optional_text>;
using U64 = FromJson<std::uint64_t, ArgKind::U64, &take_u64>;
using OptionalU64 = FromJson<std::optional<std::uint64_t>, ArgKind::OptionalU64, &take_optional_u64>;
using Bool = FromJson<bool, ArgKind::Bool, &take_bool>;
using OptionalBool = FromJson<std::optional<bool>, ArgKind::OptionalBool, &take_optional_bool>;
using TextList = TextFromJson<std::vector<std::string>, ArgKind::TextList, &take_text_list>;
using Settings = FromJson<AppConfig, ArgKind::Settings, &take_settings>;

struct State {
  using type = std::shared_ptr<AppState>;
  ArgInfo info() const { return {"state", ArgKind::State}; }
  Taken<type> take(const Call& call) const;
};

struct App {
  using type = std::shared_ptr<AppHandle>;
  std::string key;  // "app" or "appHandle", as the command names it
  ArgInfo info() const { return {key, ArgKind::AppHandle}; }
  Taken<type> take(const Call& call) const;
};

}  // namespace arg

inline arg::Text text(std::string key, std::size_t max_bytes = kMaxTextBytes) { return {std::move(key), max_bytes}; }
inline arg::OptionalText optional_text(std::string key) { return {std::move(key)}; }
inline arg::U64 u64(std::string key) { return {std::move(key)}; }
inline arg::OptionalU64 optional_u64(std::string key) { return {std::move(key)}; }
inline arg::Bool boolean(std::string key) { return {std::move(key)}; }
inline arg::OptionalBool optional_boolean(std::string key) { return {std::move(key)}; }
inline arg::TextList text_list(std::string key) { return {std::move(key)}; }
inline arg::Settings settings(std::string key) { return {std::move(key)}; }
inline arg::State state() { return {}; }
inline arg::App app_handle(std::string key = "appHandle") { return {std::move(key)}; }

namespace detail {

// Takes the arguments one after another and calls the body with all of them; stops at the first
// that cannot be taken.
template <std::size_t I, class Takers, class Body, class... Taken>
Outcome take_and_call(const Call& call, const Takers& takers, const Body& body, Taken&&... taken) {
  if constexpr (I == std::tuple_size_v<Takers>) {
    using R = std::invoke_result_t<const Body&, Taken&&...>;
    if constexpr (std::is_void_v<R>) {
      std::invoke(body, std::forward<Taken>(taken)...);
      return std::string("null");
    } else {
      return to_outcome(std::invoke(body, std::forward<Taken>(taken)...));
    }
  } else {
    auto value = std::get<I>(takers).take(call);
    if (!value) return std::unexpected(std::move(value.error()));
    return take_and_call<I + 1>(call, takers, body, std::forward<Taken>(taken)..., std::move(*value));
  }
}

template <class Body, class... Takers>
Command make_command(std::string name, Runs runs, Body body, Takers... takers) {
  static_assert(std::is_invocable_v<const Body&, typename Takers::type&&...>,
                "the body does not take the listed arguments in their order");
  Command c;
  c.name = std::move(name);
  c.runs = runs;
  c.args = {takers.info()...};
  c.invoke = [body = std::move(body), args = std::tuple<Takers...>(std::move(takers)...)](const Call& call) {
    return take_and_call<0>(call, args, body);
  };
  return c;
}

}  // namespace detail

template <class Body, class... Takers>
Command sync_command(std::string name, Body body, Takers... takers) {
  return detail::make_command(std::move(name), Runs::Sync, std::move(body), std::move(takers)...);
}

template <class Body, class... Takers>
Command async_command(std::string name, Body body, Takers... takers) {
  return detail::make_command(std::move(name), Runs::Async, std::move(body), std::move(takers)...);
}

template <class Body, class... Takers>
Command blocking_command(std::string name, Body body, Takers... takers) {
  return detail::make_command(std::move(name), Runs::Blocking, std::move(body), std::move(takers)...);
}

template <class Body, class... Takers>
Command generation_command(std::string name, Body body, Takers... takers) {
  return detail::make_command(std::move(name), Runs::Generation, std::move(body), std::move(takers)...);
}

}  // namespace kivo::commands
