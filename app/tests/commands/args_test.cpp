/*
 * Checks how the JSON arguments of a command call become typed values, and the exact text of the
 * rejection when they cannot. A call goes by name and raw argument text to a Dispatcher, which
 * finds the command in a table, takes its arguments in their declared order and runs the handler,
 * on a thread pool if it is asynchronous. The answer comes back as compact JSON or as a rejection.
 * Most tests use a table of probe commands that echo what they received, so the answer shows the
 * value that reached the handler.
 */
#include "commands/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app.h"
#include "commands/call.h"
#include "support/fake_app_handle.h"
#include "util/files.h"

namespace kivo::commands {
namespace {

using testing::call;
using testing::rejection;
using testing::resolved;

// One command per argument kind, each answering the value it took, and commands shaped like
// the application's with several arguments.
Table probe_table() {
  // The argument descriptions after each handler stand in the order of the handler's parameters,
  // and the text in each is the key looked up in the JSON object.
  Table t;
  t.add(sync_command("p_none", [] { return true; }));
  t.add(sync_command(
      "p_text", [](std::string v) { return v; }, text("dirName")));
  t.add(sync_command(
      "p_opt_text", [](std::optional<std::string> v) { return v; }, optional_text("query")));
  t.add(sync_command(
      "p_u64", [](std::uint64_t v) { return v; }, u64("index")));
  t.add(sync_command(
      "p_opt_u64", [](std::optional<std::uint64_t> v) { return v; }, optional_u64("offset")));
  t.add(sync_command(
      "p_bool", [](bool v) { return v; }, boolean("done")));
  t.add(sync_command(
      "p_opt_bool", [](std::optional<bool> v) { return v; }, optional_boolean("force")));
  t.add(sync_command(
      "p_list", [](std::vector<std::string> v) { return v; }, text_list("dirNames")));
  // Answers two fields of the record: one that the test always sends, and the model, which shows
  // whether a field left out gets its default.
  t.add(sync_command(
      "p_config", [](AppConfig c) { return c.storage_dir.string() + "|" + c.whisper_model; }, settings("config")));
  // Takes the state first, while rename_speaker below takes it last. The two places let the tests
  // see when a missing state is noticed.
  t.add(sync_command(
      "toggle_action_item",
      [](std::shared_ptr<AppState>, std::string dir, std::uint64_t index, bool done) {
        // Joins the three values, so that a swapped or altered argument would show in the answer.
        return dir + ":" + std::to_string(index) + ":" + (done ? "done" : "open");
      },
      state(), text("dirName"), u64("index"), boolean("done")));
  t.add(sync_command(
      "rename_speaker", [](std::string, std::string, std::string, std::shared_ptr<AppState>) {}, text("dirName"),
      text("oldName"), text("newName"), state()));
  t.add(async_command(
      "a_text", [](std::shared_ptr<AppHandle>, std::string v) { return v; }, app_handle("app"), text("dirName")));
  return t;
}

// A dispatcher with all it needs. It takes a pointer to the table, so the table must outlive it:
// members are built in the order written and destroyed in reverse, which puts the dispatcher last
// to arrive and first to go. Moving it above the others would hand it members that are not yet
// built.
struct Bridge {
  Table table = probe_table();
  std::shared_ptr<AppState> state = std::make_shared<AppState>(AppConfig{});
  std::shared_ptr<kivo::testing::FakeAppHandle> app = std::make_shared<kivo::testing::FakeAppHandle>();
  Dispatcher dispatcher{state, app, DispatcherOptions{.pool_threads = 2, .table = &table}};
};

// One call and its expected outcome. The flag decides whether the answer is compared with the
// resolved value or with the rejection text.
struct Case {
  std::string command;
  std::string args;
  std::string answer;  // compact JSON when resolved, else the rejection text
  bool rejected;
};

// The closing brace is left off, so that a case can add further fields. The "}}" at the end of a
// case closes first the record and then the arguments object around it.
constexpr const char* kConfig =
    R"({"storage_dir":"/data/Kivo","launch_on_startup":true,"auto_record":false,"calendar_sync_interval_secs":300)";

TEST(CommandArguments, EveryKindTakesWhatItShouldAndRejectsTheRestWithTheExactText) {
  // Each prefix names the key and the command; a case adds only the reason.
  const std::string bad_text = "invalid args `dirName` for command `p_text`: ";
  const std::string bad_u64 = "invalid args `index` for command `p_u64`: ";
  const std::string bad_offset = "invalid args `offset` for command `p_opt_u64`: ";
  const std::string bad_done = "invalid args `done` for command `p_bool`: ";
  const std::string bad_force = "invalid args `force` for command `p_opt_bool`: ";
  const std::string bad_list = "invalid args `dirNames` for command `p_list`: ";
  const std::string bad_query = "invalid args `query` for command `p_opt_text`: ";
  const std::string bad_config = "invalid args `config` for command `p_config`: ";
  // Keys must match exactly, including case; unknown keys are ignored, and of a repeated key the
  // last value counts. Whether a number is an integer depends on how it is written, so 2.0 and 1e3
  // are refused although their values are whole, and so is -0. The largest u64,
  // 18446744073709551615, is taken, while one more no longer fits and is reported as a floating
  // point number. An optional argument accepts a missing key or null, but a value of the wrong
  // type is refused as it would be for a required one.
  const Case cases[] = {
      // text
      {"p_text", R"({"dirName":"2025-03-07_14-05-09"})", R"("2025-03-07_14-05-09")", false},
      {"p_text", "{}", bad_text + "command p_text missing required key dirName", true},
      {"p_text", R"({"dirName":null})", bad_text + "invalid type: null, expected a string", true},
      {"p_text", R"({"dirName":5})", bad_text + "invalid type: integer `5`, expected a string", true},
      {"p_text", R"({"dir_name":"x"})", bad_text + "command p_text missing required key dirName", true},
      {"p_text", R"({"DirName":"x"})", bad_text + "command p_text missing required key dirName", true},
      {"p_text", R"({"dirName":"x","extra":[1,2],"state":7,"appHandle":"h"})", R"("x")", false},
      {"p_text", R"({"dirName":"a","dirName":"b"})", R"("b")", false},
      {"p_text", R"({"dirName":"Zoë \"q\""})", R"("Zoë \"q\"")", false},
      // optional text
      {"p_opt_text", "{}", "null", false},
      {"p_opt_text", R"({"query":null})", "null", false},
      {"p_opt_text", R"({"query":""})", R"("")", false},
      {"p_opt_text", R"({"query":1})", bad_query + "invalid type: integer `1`, expected a string", true},
      // unsigned integer: written without sign, fraction or exponent
      {"p_u64", R"({"index":0})", "0", false},
      {"p_u64", R"({"index":18446744073709551615})", "18446744073709551615", false},
      {"p_u64", "{}", bad_u64 + "command p_u64 missing required key index", true},
      {"p_u64", R"({"index":null})", bad_u64 + "invalid type: null, expected u64", true},
      {"p_u64", R"({"index":-1})", bad_u64 + "invalid value: integer `-1`, expected u64", true},
      {"p_u64", R"({"index":-0})", bad_u64 + "invalid value: integer `-0`, expected u64", true},
      {"p_u64", R"({"index":1.5})", bad_u64 + "invalid type: floating point `1.5`, expected u64", true},
      {"p_u64", R"({"index":2.0})", bad_u64 + "invalid type: floating point `2.0`, expected u64", true},
      {"p_u64", R"({"index":1e3})", bad_u64 + "invalid type: floating point `1000.0`, expected u64", true},
      {"p_u64", R"({"index":1E0})", bad_u64 + "invalid type: floating point `1.0`, expected u64", true},
      {"p_u64", R"({"index":18446744073709551616})",
       bad_u64 + "invalid type: floating point `18446744073709551616.0`, expected u64", true},
      {"p_u64", R"({"index":"3"})", bad_u64 + "invalid type: string \"3\", expected u64", true},
      {"p_u64", R"({"index":true})", bad_u64 + "invalid type: boolean `true`, expected u64", true},
      // optional unsigned integer
      {"p_opt_u64", "{}", "null", false},
      {"p_opt_u64", R"({"offset":null})", "null", false},
      {"p_opt_u64", R"({"offset":30})", "30", false},
      {"p_opt_u64", R"({"offset":-1})", bad_offset + "invalid value: integer `-1`, expected u64", true},
      {"p_opt_u64", R"({"offset":1.5})", bad_offset + "invalid type: floating point `1.5`, expected u64", true},
      // boolean
      {"p_bool", R"({"done":false})", "false", false},
      {"p_bool", "{}", bad_done + "command p_bool missing required key done", true},
      {"p_bool", R"({"done":null})", bad_done + "invalid type: null, expected a boolean", true},
      {"p_bool", R"({"done":"true"})", bad_done + "invalid type: string \"true\", expected a boolean", true},
      {"p_bool", R"({"done":1})", bad_done + "invalid type: integer `1`, expected a boolean", true},
      // optional boolean
      {"p_opt_bool", "{}", "null", false},
      {"p_opt_bool", R"({"force":null})", "null", false},
      {"p_opt_bool", R"({"force":true})", "true", false},
      {"p_opt_bool", R"({"force":"yes"})", bad_force + "invalid type: string \"yes\", expected a boolean", true},
      // list of texts
      {"p_list", R"({"dirNames":["a","b"]})", R"(["a","b"])", false},
      {"p_list", R"({"dirNames":[]})", "[]", false},
      {"p_list", "{}", bad_list + "command p_list missing required key dirNames", true},
      {"p_list", R"({"dirNames":null})", bad_list + "invalid type: null, expected a sequence", true},
      {"p_list", R"({"dirNames":"a"})", bad_list + "invalid type: string \"a\", expected a sequence", true},
      {"p_list", R"({"dirNames":["a",1]})", bad_list + "invalid type: integer `1`, expected a string", true},
      // the settings record, by the rules of config.json
      {"p_config", std::string(R"({"config":)") + kConfig + "}}", R"("/data/Kivo|base")", false},
      {"p_config", std::string(R"({"config":)") + kConfig + R"(,"whisper_model":"small"}})", R"("/data/Kivo|small")",
       false},
      {"p_config", "{}", bad_config + "command p_config missing required key config", true},
      {"p_config", R"({"config":null})", bad_config + "invalid type: null, expected struct AppConfig", true},
      {"p_config", R"({"config":{}})", bad_config + "missing field `storage_dir`", true},
      {"p_config", std::string(R"({"config":)") + kConfig + R"(,"screen_record_fps":-1}})",
       bad_config + "invalid value: integer `-1`, expected u32", true},
      {"p_config", R"({"config":"{}"})", bad_config + "invalid type: string \"{}\", expected struct AppConfig", true},
  };
  Bridge b;
  // All cases share one dispatcher, so they also show that a rejected call does not upset the ones
  // after it.
  for (const auto& c : cases) {
    auto o = call(b.dispatcher, c.command, c.args);
    if (c.rejected) {
      EXPECT_EQ(rejection(o), c.answer) << c.command << " " << c.args;
    } else {
      EXPECT_EQ(resolved(o), c.answer) << c.command << " " << c.args;
    }
  }
}

TEST(CommandArguments, TheFirstArgumentThatCannotBeTakenIsTheOneNamed) {
  Bridge b;
  // Arguments are taken from left to right, and the first failure ends the call. In the third case
  // both the index (-1) and done ("x") are wrong, but only the index is named, as it comes first.
  // The two a_text cases show the same for a command that runs on the pool.
  const Case cases[] = {
      {"toggle_action_item", R"({"dirName":"d","index":1})",
       "invalid args `done` for command `toggle_action_item`: command toggle_action_item missing required key done",
       true},
      {"toggle_action_item", R"({"index":1,"done":true})",
       "invalid args `dirName` for command `toggle_action_item`: command toggle_action_item missing required key "
       "dirName",
       true},
      {"toggle_action_item", R"({"dirName":"d","index":-1,"done":"x"})",
       "invalid args `index` for command `toggle_action_item`: invalid value: integer `-1`, expected u64", true},
      {"toggle_action_item", R"({"dirName":"d","index":2,"done":true})", R"("d:2:done")", false},
      {"rename_speaker", R"({"dirName":"d","newName":"Ann"})",
       "invalid args `oldName` for command `rename_speaker`: command rename_speaker missing required key oldName",
       true},
      {"a_text", R"({"dirName":7})",
       "invalid args `dirName` for command `a_text`: invalid type: integer `7`, expected a string", true},
      {"a_text", R"({"dirName":"from the pool"})", R"("from the pool")", false},
  };
  for (const auto& c : cases) {
    auto o = call(b.dispatcher, c.command, c.args);
    EXPECT_EQ(c.rejected ? rejection(o) : resolved(o), c.answer) << c.command << " " << c.args;
  }
}

TEST(CommandArguments, TheStateIsTakenInItsPlaceAmongTheArguments) {
  // Without a state, a command that reads its keys first still names the first missing key;
  // only a complete call reaches the state and is refused for it.
  Table table = probe_table();
  // Neither a state nor an application handle is given, so a command that needs one can only be
  // refused.
  Dispatcher d(nullptr, nullptr, DispatcherOptions{.pool_threads = 1, .table = &table});
  EXPECT_EQ(rejection(call(d, "rename_speaker", R"({"dirName":"d"})")),
            "invalid args `oldName` for command `rename_speaker`: command rename_speaker missing required key oldName");
  // All three keys are present, so the state, last in this command's order, is the first thing
  // that cannot be supplied.
  EXPECT_EQ(rejection(call(d, "rename_speaker", R"({"dirName":"d","oldName":"a","newName":"b"})")),
            "invalid args `state` for command `rename_speaker`: the application state is not set up");
  // Here the state comes first, so it is named although dirName is missing as well.
  EXPECT_EQ(rejection(call(d, "toggle_action_item", "{}")),
            "invalid args `state` for command `toggle_action_item`: the application state is not set up");
  // The handle is the first argument of a_text, so a valid dirName does not help.
  EXPECT_EQ(rejection(call(d, "a_text", R"({"dirName":"x"})")),
            "invalid args `app` for command `a_text`: the application handle is not set up");
}

TEST(CommandArguments, ArgumentsThatAreNoObjectHaveNoKeysAndTextThatIsNoJsonIsABytesPayload) {
  Bridge b;
  // Empty text, blanks and valid JSON other than an object all count as an object without keys. A
  // required argument is then missing and an optional one is simply absent, even when the array or
  // string happens to contain the key's name.
  for (const char* args : {"", "  \n", "null", "[\"dirName\"]", "\"dirName\"", "42"}) {
    EXPECT_EQ(rejection(call(b.dispatcher, "p_text", args)),
              "invalid args `dirName` for command `p_text`: command p_text missing required key dirName")
        << args;
    EXPECT_EQ(resolved(call(b.dispatcher, "p_opt_u64", args)), "null") << args;
  }
  // None of these is valid JSON: an unclosed object, text after a complete object, a byte that is
  // not UTF-8, and single quotes. Such text is treated as raw bytes rather than as an object
  // without keys, so even an optional argument is refused, where the list above gave null.
  for (const char* args : {"{", "{\"dirName\":\"x\"} trailing", "\xff", "{'dirName':'x'}"}) {
    EXPECT_EQ(rejection(call(b.dispatcher, "p_text", args)),
              "invalid args `dirName` for command `p_text`: command p_text expected a value for key dirName but "
              "the IPC call used a bytes payload")
        << args;
    EXPECT_EQ(rejection(call(b.dispatcher, "p_opt_u64", args)),
              "invalid args `offset` for command `p_opt_u64`: command p_opt_u64 expected a value for key offset but "
              "the IPC call used a bytes payload")
        << args;
    // A command that takes nothing from the page never looks at the text.
    EXPECT_EQ(resolved(call(b.dispatcher, "p_none", args)), "true") << args;
  }
}

TEST(CommandArguments, TextsLongerThanAnyPageSendsAreRefusedNamingTheirKey) {
  Bridge b;
  // The count covers the bytes between the quotes, which is what the limit measures; the quotes
  // themselves come on top.
  auto quoted = [](std::size_t n) { return "\"" + std::string(n, 'a') + "\""; };
  const std::string most = quoted(kMaxTextBytes);
  // One byte past the limit. The limit itself is still allowed, so 65536 bytes pass and 65537 are
  // refused.
  const std::string over = quoted(kMaxTextBytes + 1);
  const std::string too_long =
      "invalid length: a string of " + std::to_string(kMaxTextBytes + 1) + " bytes, expected at most 65536";
  // The answer is JSON again, so it equals the quoted text that was sent.
  EXPECT_EQ(resolved(call(b.dispatcher, "p_text", R"({"dirName":)" + most + "}")), most);
  EXPECT_EQ(rejection(call(b.dispatcher, "p_text", R"({"dirName":)" + over + "}")),
            "invalid args `dirName` for command `p_text`: " + too_long);
  EXPECT_EQ(rejection(call(b.dispatcher, "p_opt_text", R"({"query":)" + over + "}")),
            "invalid args `query` for command `p_opt_text`: " + too_long);
  // In a list the limit holds for each text on its own, and the rejection names the key of the
  // list, not the place of the long element.
  EXPECT_EQ(rejection(call(b.dispatcher, "p_list", R"({"dirNames":["a",)" + over + "]}")),
            "invalid args `dirNames` for command `p_list`: " + too_long);
  // A command on the pool refuses an overlong text with the same reason.
  EXPECT_EQ(rejection(call(b.dispatcher, "a_text", R"({"dirName":)" + over + "}")),
            "invalid args `dirName` for command `a_text`: " + too_long);
}

TEST(CommandArguments, ArgumentsLongerThanAnyCallSendsAreRefusedBeforeAnyIsTaken) {
  Bridge b;
  // Blanks after a JSON object are legal, so this text is wrong in nothing but its length.
  const std::string padding(kMaxArgumentsBytes, ' ');
  const std::string over = R"({"dirName":"x"})" + padding;
  // The limit on the whole text is checked before any argument is read, so the message names the
  // command but no key.
  EXPECT_EQ(rejection(call(b.dispatcher, "p_text", over)),
            "invalid args for command `p_text`: the arguments are longer than the 2097152 bytes a call may send");
  // Also for a command that reads none of them, and on the pool.
  EXPECT_EQ(rejection(call(b.dispatcher, "p_none", over)),
            "invalid args for command `p_none`: the arguments are longer than the 2097152 bytes a call may send");
  EXPECT_EQ(rejection(call(b.dispatcher, "a_text", over)),
            "invalid args for command `a_text`: the arguments are longer than the 2097152 bytes a call may send");
  // The object {"dirName":"x"} is 15 bytes long. Taking 15 blanks off the padding brings the total
  // to exactly 2097152 bytes, which is still accepted.
  EXPECT_EQ(resolved(call(b.dispatcher, "p_text", R"({"dirName":"x"})" + padding.substr(15))), R"("x")");
}

// The settings file a page imports is the one text longer than a path; it may be as long as a
// settings file the application reads.
TEST(CommandArguments, ImportSettingsTakesATextAsLongAsASettingsFile) {
  auto state = std::make_shared<AppState>(AppConfig{});
  auto app = std::make_shared<kivo::testing::FakeAppHandle>();
  // No table is passed, so the dispatcher falls back on the application's own commands,
  // import_settings among them.
  Dispatcher d(state, app, DispatcherOptions{.pool_threads = 1});
  // The value is one byte short of the limit in blanks, followed by a "{", which makes exactly the
  // largest length allowed. The last quote closes the JSON string. A lone brace is no settings
  // file, so a rejection from the command itself shows that the argument got past the length
  // check.
  const std::string long_text = "\"" + std::string(files::kSettingsKind.max_bytes - 1, ' ') + "{\"";
  EXPECT_THAT(rejection(call(d, "import_settings", R"({"json":)" + long_text + "}")),
              ::testing::StartsWith("Invalid settings file: "));
  // Two more blanks than above and no brace: 1048577 bytes, one too many. The refusal now comes
  // from the argument check and names the key, so the command never sees the text.
  const std::string longer = "\"" + std::string(files::kSettingsKind.max_bytes + 1, ' ') + "\"";
  EXPECT_EQ(rejection(call(d, "import_settings", R"({"json":)" + longer + "}")),
            "invalid args `json` for command `import_settings`: invalid length: a string of 1048577 bytes, expected "
            "at most 1048576");
}

TEST(CommandArguments, TheTableListsEachCommandsArgumentsInTheirOrder) {
  Table table = probe_table();
  // The lookup gives a null pointer for an unknown name, so it is checked before its fields are
  // read.
  const Command* c = table.find("toggle_action_item");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->runs, Runs::Sync);
  // The state is listed like any other argument although no page sends it; its name is the one
  // that appears when it is not set up.
  const std::vector<ArgInfo> want = {
      {"state", ArgKind::State}, {"dirName", ArgKind::Text}, {"index", ArgKind::U64}, {"done", ArgKind::Bool}};
  EXPECT_EQ(c->args, want);
  EXPECT_EQ(table.find("a_text")->runs, Runs::Async);
  EXPECT_EQ(table.find("a_text")->args[0], (ArgInfo{"app", ArgKind::AppHandle}));
  // The name alone decides what counts as a duplicate: this handler takes no argument and returns
  // nothing, unlike the p_text already in the table, and is still refused.
  EXPECT_THROW(table.add(sync_command("p_text", [] {})), std::logic_error);
}

}  // namespace
}  // namespace kivo::commands
