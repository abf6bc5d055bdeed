/*
 * Pins down how settings are read from JSON text and from command values, written back, and kept
 * on disk. Both readers take an object, or an array in key order, and give either a full AppConfig
 * or one error text; the text reader adds a line and column to it. Loading falls back to the
 * defaults on an unusable file and leaves it alone, while saving moves such a file aside before
 * the new settings take its place. The default storage folder comes from the environment, so tests
 * that check it set HOME first.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// With these four keys present the other 25 can be left out. The column numbers and the substr(29)
// below count on this exact text: it is 111 characters long, so object_with("") is 113 and an x
// after one more space sits at column 115.
const char* kRequired =
    R"("storage_dir": "/data/Kivo", "launch_on_startup": false, "auto_record": true, "calendar_sync_interval_secs": 60)";

// Extra pairs go after the required ones, so a required key repeated in extra is the second
// occurrence. The first character of extra is at column 115: the brace, 111 characters, a comma
// and a space come before it.
std::string object_with(const std::string& extra) {
  return std::string("{") + kRequired + (extra.empty() ? "" : ", " + extra) + "}";
}

// An absent key takes its default instead of failing. The expected values are written out, so a
// changed default fails here.
TEST(ConfigRead, OnlyRequiredKeysTakeDefaultsForTheRest) {
  auto c = parse_config_text(object_with(""));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->storage_dir, fs::path("/data/Kivo"));
  EXPECT_FALSE(c->launch_on_startup);
  EXPECT_TRUE(c->auto_record);
  EXPECT_EQ(c->calendar_sync_interval_secs, 60u);
  AppConfig defaults;
  EXPECT_TRUE(c->detection_enabled);
  EXPECT_TRUE(c->update_check_enabled);
  EXPECT_TRUE(c->live_transcription);
  EXPECT_TRUE(c->live_speakers);
  EXPECT_EQ(c->whisper_model, "base");
  EXPECT_EQ(c->whisper_language, "en");
  EXPECT_EQ(c->screen_record_mode, "desktop");
  EXPECT_EQ(c->screen_record_fps, 12u);
  EXPECT_EQ(c->transcription_engine, "whisper");
  EXPECT_EQ(c->models_dir, std::nullopt);
  EXPECT_TRUE(c->auto_record_apps.empty());
}

TEST(ConfigRead, RefusalsCarryTheReaderText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A worked column: whisper_model's name, colon and space fill columns 115 to 131, so null ends
  // at 135. A bad value is reported before missing keys: the object with only -5 lacks storage_dir
  // too, yet the error is about the number. The three-element array ends before auto_record, the
  // fourth key, which has no default. The last case shows that the value of an unknown key must
  // still be valid JSON.
  const Case cases[] = {
      {R"({"launch_on_startup": true, "auto_record": false, "calendar_sync_interval_secs": 1})",
       "missing field `storage_dir` at line 1 column 83"},
      {R"({"storage_dir": "a", "auto_record": false, "calendar_sync_interval_secs": 1})",
       "missing field `launch_on_startup` at line 1 column 76"},
      {object_with(R"("whisper_model": null)"), "invalid type: null, expected a string at line 1 column 135"},
      {object_with(R"("auto_record": false)"), "duplicate field `auto_record` at line 1 column 134"},
      {R"({"calendar_sync_interval_secs": -5})", "invalid value: integer `-5`, expected u64 at line 1 column 34"},
      {R"({"calendar_sync_interval_secs": 12.5})",
       "invalid type: floating point `12.5`, expected u64 at line 1 column 36"},
      {R"({"screen_record_fps": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"auto_record_apps": "Zoom"})", "invalid type: string \"Zoom\", expected a sequence at line 1 column 27"},
      {R"({"detection_enabled": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"("text")", "invalid type: string \"text\", expected struct AppConfig at line 1 column 6"},
      {"42", "invalid type: integer `42`, expected struct AppConfig at line 1 column 2"},
      {object_with("") + " x", "trailing characters at line 1 column 115"},
      {"\xEF\xBB\xBF" + object_with(""), "expected value at line 1 column 1"},
      {R"(["/k", true, true])", "invalid length 3, expected struct AppConfig with 29 elements at line 1 column 18"},
      {object_with(R"("unknown": {"x": [1, }})"), "expected value at line 1 column 136"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_text(c.text);
    ASSERT_FALSE(r) << c.text;
    // The place is the last character of the offending value (or the object's closing brace).
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(ConfigRead, AcceptsBoundsUnknownKeysAndNulls) {
  auto c = parse_config_text(object_with(
      R"("screen_record_fps": 4294967295, "ai_model": null, "extra": {"deep": [1, {"x": null}]}, "calendar_sync_interval_secs": 0)"));
  // calendar_sync_interval_secs appears twice above: refused.
  EXPECT_FALSE(c);
  // 4294967295 is the largest u32, one below the value refused above. Null is accepted for
  // ai_model, which is optional, though not for whisper_model, and the unknown key is skipped with
  // all it nests.
  auto ok = parse_config_text(
      object_with(R"("screen_record_fps": 4294967295, "ai_model": null, "extra": {"deep": [1, {"x": null}]})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->screen_record_fps, 4294967295u);
  EXPECT_EQ(ok->ai_model, std::nullopt);
}

// The array is built from the writer's own output, so a key moved in the writer but not in the
// reader puts values in the wrong fields and fails here.
TEST(ConfigRead, ArrayFormFollowsTheKeyOrder) {
  AppConfig original;
  original.storage_dir = "/s";
  original.auto_record_apps = {"Zoom", "Slack"};
  original.models_dir = "/m";
  original.screen_record_fps = 5;
  original.live_share_default = true;
  std::string text = "[";
  bool first = true;
  // The ordered type is needed: plain nlohmann::json sorts object keys by name, which would put
  // ai_model first instead of storage_dir.
  auto ordered = nlohmann::ordered_json::parse(*config_to_compact(original));
  for (auto& [k, v] : ordered.items()) {
    text += (first ? "" : ",") + v.dump();
    first = false;
  }
  text += "]";
  nlohmann::json arr = nlohmann::json::parse(text);
  auto from_text = parse_config_text(text);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, original);
  auto from_value = config_from_value(arr);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, original);

  // The five values fill storage_dir, launch_on_startup, detection_enabled, auto_record and
  // calendar_sync_interval_secs, in that order; the remaining 24 keys take their defaults.
  auto five = parse_config_text(R"(["/k", false, true, true, 7])");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->calendar_sync_interval_secs, 7u);
  EXPECT_TRUE(five->detection_enabled);

  // A 30th element is one too many. The value reader reports the whole length, while the text
  // reader complains of what follows the 29th element. Only the 19 characters of "trailing
  // characters" are compared, without the place.
  arr.push_back(true);
  auto too_long_value = config_from_value(arr);
  ASSERT_FALSE(too_long_value);
  EXPECT_EQ(too_long_value.error(), "invalid length 30, expected fewer elements in array");
  auto too_long_text = parse_config_text(arr.dump());
  ASSERT_FALSE(too_long_text);
  EXPECT_EQ(too_long_text.error().substr(0, 19), "trailing characters");
}

TEST(ConfigRead, CommandArgumentTextsCarryNoPlace) {
  // calendar_sync_interval_secs is missing as well, but the wrong type of auto_record is what gets
  // reported.
  auto r = config_from_value(nlohmann::json{{"storage_dir", "/x"}, {"launch_on_startup", true}, {"auto_record", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid type: integer `1`, expected a boolean");
  // auto_record and calendar_sync_interval_secs are both absent; the error names the one that
  // comes first in key order.
  auto missing = config_from_value(nlohmann::json{{"storage_dir", "/x"}, {"launch_on_startup", true}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `auto_record`");
  auto not_object = config_from_value(nlohmann::json("x"));
  EXPECT_EQ(not_object.error(), "invalid type: string \"x\", expected struct AppConfig");
}

// System calls would stop at the NUL and act on the folder before it.
TEST(ConfigRead, PathSettingsWithANulAreRefusedByBothReaders) {
  using namespace std::string_literals;
  struct Case {
    std::string key;
    std::string text_error;
  };
  // The place is again the end of the value. For storage_dir, the brace, 15 characters of name,
  // colon and space, and 15 of the quoted string with its six-character escape make 31; models_dir
  // is one letter shorter, so 30. The message shows the NUL in its escaped form.
  const Case cases[] = {
      {"storage_dir", R"(invalid value: string "/data\u0000/x", expected a path without NUL at line 1 column 31)"},
      {"models_dir", R"(invalid value: string "/data\u0000/x", expected a path without NUL at line 1 column 30)"},
  };
  for (const auto& c : cases) {
    // The text reader meets the NUL as an escape; the bridge hands it over already decoded.
    const std::string others = c.key == "storage_dir" ? std::string(kRequired).substr(29) : kRequired;
    // The storage_dir pair in kRequired, with its comma and space, is 29 characters. It is cut off
    // when storage_dir is the key under test, as a second storage_dir would make the object a
    // duplicate-key case as well.
    auto text = parse_config_text("{\"" + c.key + R"(": "/data\u0000/x", )" + others + "}");
    ASSERT_FALSE(text) << c.key;
    EXPECT_EQ(text.error(), c.text_error);

    nlohmann::json value = {{"storage_dir", "/data"},
                            {"launch_on_startup", true},
                            {"auto_record", false},
                            {"calendar_sync_interval_secs", 1}};
    // The s suffix takes the literal's full length; from a plain char pointer the string would
    // stop at /data and hold no NUL. This replaces storage_dir in one case and adds models_dir in
    // the other.
    value[c.key] = "/data\0/x"s;
    auto from_value = config_from_value(value);
    ASSERT_FALSE(from_value) << c.key;
    EXPECT_EQ(from_value.error(), R"(invalid value: string "/data\u0000/x", expected a path without NUL)");
  }
}

TEST(ConfigRead, CommandArgumentNestedBeyondTheLimitIsRefused) {
  std::string deep =
      "{\"storage_dir\": \"/x\", \"launch_on_startup\": true, \"auto_record\": false, "
      "\"calendar_sync_interval_secs\": 1, \"extra\": " +
      std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The parse by nlohmann accepts the 100000 nested arrays, so the refusal comes from
  // config_from_value. It applies even though extra is an unknown key whose value would otherwise
  // be ignored.
  auto r = config_from_value(nlohmann::json::parse(deep));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded");
}

TEST(ConfigWrite, PrettyLayoutListsAll29KeysInOrder) {
  AppConfig c;
  c.storage_dir = "/home/u/Documents/Kivo";
  c.auto_record_apps = {"Zoom", "Microsoft Teams"};
  // The whole text is compared, so a renamed, moved or added key fails here, and so does a changed
  // default. Unset optional settings are written as null, not left out.
  EXPECT_EQ(*config_to_pretty(c),
            "{\n"
            "  \"storage_dir\": \"/home/u/Documents/Kivo\",\n"
            "  \"launch_on_startup\": true,\n"
            "  \"detection_enabled\": true,\n"
            "  \"auto_record\": false,\n"
            "  \"calendar_sync_interval_secs\": 300,\n"
            "  \"auto_record_apps\": [\n"
            "    \"Zoom\",\n"
            "    \"Microsoft Teams\"\n"
            "  ],\n"
            "  \"system_device_id\": null,\n"
            "  \"mic_device_id\": null,\n"
            "  \"ai_model\": null,\n"
            "  \"auto_summarise\": false,\n"
            "  \"ollama_banner_dismissed\": false,\n"
            "  \"whisper_language\": \"en\",\n"
            "  \"whisper_model\": \"base\",\n"
            "  \"models_dir\": null,\n"
            "  \"onboarding_complete\": false,\n"
            "  \"diarisation_enabled\": false,\n"
            "  \"screen_record_default\": false,\n"
            "  \"screen_record_mode\": \"desktop\",\n"
            "  \"screen_record_window\": null,\n"
            "  \"screen_record_fps\": 12,\n"
            "  \"transcription_engine\": \"whisper\",\n"
            "  \"speech_locale\": null,\n"
            "  \"update_check_enabled\": true,\n"
            "  \"live_transcription\": true,\n"
            "  \"live_speakers\": true,\n"
            "  \"live_feed\": false,\n"
            "  \"live_steering\": false,\n"
            "  \"live_replaces_post_call\": false,\n"
            "  \"live_share_default\": false\n"
            "}");
  c.auto_record_apps.clear();
  auto compact = *config_to_compact(c);
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(compact.rfind("{\"storage_dir\":\"/home/u/Documents/Kivo\",\"launch_on_startup\":true,", 0), 0u);
  EXPECT_NE(compact.find("\"auto_record_apps\":[],"), std::string::npos);
  EXPECT_EQ(compact.find('\n'), std::string::npos);

  // The byte 0xff never occurs in UTF-8. A Linux path may hold it but JSON text cannot, so both
  // writers return an error and no altered path is written.
  c.storage_dir = fs::path("/bad\xff");
  EXPECT_EQ(config_to_pretty(c).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(config_to_compact(c).error(), "path contains invalid UTF-8 characters");
}

TEST(ConfigFile, MissingOrUnusableFilesGiveDefaultsAndStayUntouched) {
  TempDir home;
  // AppConfig{} works out its storage folder from the environment when it is built, so these must
  // be set before the first one and stay the same for both sides of each comparison.
  testing::EnvGuard h("HOME", home.path().string());
  testing::EnvGuard x("XDG_CONFIG_HOME", std::nullopt);
  TempDir dir;
  EXPECT_EQ(load_config(dir.path()), AppConfig{});
  EXPECT_FALSE(fs::exists(dir / "config.json"));
  EXPECT_EQ(AppConfig{}.storage_dir, home.path() / "Documents" / "Kivo");

  // In order: a repeated key, missing required keys, a byte order mark, a stray closing brace, a
  // byte that is not UTF-8, and an empty file.
  const std::string bad[] = {
      object_with(R"("auto_record": true)"),      "{\"launch_on_startup\": true}",
      "\xEF\xBB\xBF" + object_with(""),           object_with("") + "\n}",
      std::string("{\"storage_dir\": \"\xff\"}"), "",
  };
  for (const auto& text : bad) {
    testing::write_text(dir / "config.json", text);
    EXPECT_EQ(load_config(dir.path()), AppConfig{}) << text;
    // Loading leaves the bad text byte for byte as it was; it is saving that moves it aside.
    EXPECT_EQ(testing::read_text(dir / "config.json"), text);
  }
}

TEST(ConfigFile, SaveThenLoadRoundTripsAndKeepsUnusableFilesAside) {
  TempDir dir;
  // Neither folder exists yet, so save_config has to make both levels.
  fs::path app = dir / "nested" / "com.kivo.recorder";
  AppConfig c;
  c.storage_dir = "/home/zoë/\"Rec\\ordings\"/Kivo";
  c.models_dir = fs::path("/mödels");
  c.ai_model = "llama3:8b";
  c.auto_record_apps = {"Zoom"};
  c.calendar_sync_interval_secs = 0;
  ASSERT_TRUE(save_config(c, app));
  EXPECT_EQ(load_config(app), c);
  std::string saved = testing::read_text(app / "config.json");
  // The quotes and the backslash are escaped, while ë is written as plain UTF-8.
  EXPECT_NE(saved.find("\"storage_dir\": \"/home/zoë/\\\"Rec\\\\ordings\\\"/Kivo\""), std::string::npos);
  // The first save found no earlier file, so there was nothing to set aside.
  EXPECT_FALSE(fs::exists(app / "config.json.invalid"));

  // Text that does not parse is kept as config.json.invalid when the new settings take its place,
  // so a save does not destroy what the user had there.
  testing::write_text(app / "config.json", "{ not settings");
  c.whisper_model = "small";
  ASSERT_TRUE(save_config(c, app));
  EXPECT_EQ(testing::read_text(app / "config.json.invalid"), "{ not settings");
  EXPECT_EQ(load_config(app), c);
  // A usable file is simply replaced.
  ASSERT_TRUE(save_config(AppConfig{}, app));
  EXPECT_EQ(testing::read_text(app / "config.json.invalid"), "{ not settings");
}

// A NUL once ended the reader early, so such a file counted as settings and was overwritten.
TEST(ConfigFile, AFileWithANulTailIsUnusableAndKeptAsideOnSave) {
  using namespace std::string_literals;
  TempDir dir;
  // The object before the NUL is valid on its own, so the file is refused only if the reader goes
  // by its full length. The s suffix keeps the NUL and the text after it.
  const std::string text = object_with("") + "\0{ the user's notes"s;
  testing::write_text(dir / "config.json", text);
  EXPECT_EQ(load_config(dir.path()), AppConfig{});
  AppConfig c;
  c.storage_dir = "/new";
  ASSERT_TRUE(save_config(c, dir.path()));
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid"), text);
  EXPECT_EQ(load_config(dir.path()), c);
}

TEST(ConfigFile, EveryUnusableFileSetAsideIsKeptUnderTheNextFreeName) {
  TempDir dir;
  const std::string texts[] = {"{ first notes", "{ second notes", "{ third notes"};
  // Each round overwrites the usable settings left by the save before with bad text, so three
  // files need a name. The second becomes .invalid-2 and the third .invalid-3, and an earlier one
  // is not replaced.
  for (const auto& text : texts) {
    testing::write_text(dir / "config.json", text);
    ASSERT_TRUE(save_config(AppConfig{}, dir.path()));
  }
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid"), "{ first notes");
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid-2"), "{ second notes");
  EXPECT_EQ(testing::read_text(dir / "config.json.invalid-3"), "{ third notes");
  EXPECT_EQ(load_config(dir.path()), AppConfig{});
}

TEST(ConfigFile, APipeInPlaceOfTheSettingsGivesTheDefaultsWithoutWaiting) {
  using namespace std::chrono_literals;
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer opens it, and this one has no
  // writer, so a plain open would hang both the load and the save.
  testing::make_fifo(dir / "config.json");
  AppConfig loaded;
  // Differs from the default model, so the comparison below fails unless the load really assigned
  // a result.
  loaded.whisper_model = "not loaded";
  ASSERT_TRUE(testing::returns_within(
      3s, [&] { loaded = load_config(dir.path()); }, [&] { testing::release_fifo(dir / "config.json"); }));
  EXPECT_EQ(loaded, AppConfig{});
  // A save sets the pipe aside like any unusable file, without waiting on it either.
  AppConfig c;
  c.storage_dir = "/new";
  std::expected<void, IoError> saved;
  ASSERT_TRUE(testing::returns_within(
      3s, [&] { saved = save_config(c, dir.path()); }, [&] { testing::release_fifo(dir / "config.json"); }));
  ASSERT_TRUE(saved) << saved.error().to_string();
  // symlink_status looks at the entry without opening it. The type is still fifo, so the pipe
  // itself was moved, not read and copied.
  EXPECT_EQ(fs::symlink_status(dir / "config.json.invalid").type(), fs::file_type::fifo);
  EXPECT_EQ(load_config(dir.path()), c);
}

TEST(ConfigFile, SaveFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  testing::write_text(dir / "file", "x");
  // "file" is a regular file, so no folder can be made beneath it. The check looks for the system
  // error marker only, not for the number after it.
  auto r = save_config(AppConfig{}, dir / "file" / "app");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("(os error"), std::string::npos);
}

TEST(ConfigDefaults, WithoutDocumentsTheStorageRootIsInTheWorkingFolder) {
  testing::EnvGuard h("HOME", std::nullopt);
  // With HOME unset the documents folder is not found, so the root becomes ./Kivo, relative to
  // wherever the process runs.
  EXPECT_EQ(AppConfig{}.storage_dir, fs::path(".") / "Kivo");
}

TEST(ConfigDefaults, UserDirsNameTheDocumentsFolder) {
  TempDir home;
  testing::EnvGuard h("HOME", home.path().string());
  testing::EnvGuard x("XDG_CONFIG_HOME", (home / "cfg").string());
  fs::create_directories(home / "cfg");
  // $HOME inside the quotes is replaced by the value of HOME and the comment line is skipped,
  // which gives Dokumente under the home folder. Without this file the folder is Documents, as the
  // test of missing files shows.
  testing::write_text(home / "cfg" / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(AppConfig{}.storage_dir, home.path() / "Dokumente" / "Kivo");
}

}  // namespace
}  // namespace kivo
