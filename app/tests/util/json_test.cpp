#include "util/json.h"

#include <gtest/gtest.h>

namespace kivo::json {
namespace {

TEST(JsonParse, KeepsDuplicateKeysAndOrder) {
  auto n = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(n) << n.error().to_string();
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].first, "b");
  EXPECT_EQ(n->members[2].second.unsigned_value, 3u);
}

TEST(JsonParse, RefusesWhatIsNotOneValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().to_string(), c.error) << c.text;
  }
}

TEST(JsonParse, PlacesValuesAtTheirLastCharacter) {
  auto n = parse("{\n  \"a\": true,\n  \"b\": 12\n}");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->find("a")->end->line, 2u);
  EXPECT_EQ(n->find("a")->end->column, 11u);
  EXPECT_EQ(n->find("b")->end->line, 3u);
  EXPECT_EQ(n->find("b")->end->column, 9u);
}

TEST(JsonRead, NamesWhatWasFoundAndWhatWasExpected) {
  auto check = [](std::string_view text, auto reader, std::string expected) {
    auto n = parse(text);
    ASSERT_TRUE(n);
    auto r = reader(*n);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, expected) << text;
  };
  check("-5", &read_u64, "invalid value: integer `-5`, expected u64");
  check("12.5", &read_u64, "invalid type: floating point `12.5`, expected u64");
  check("4294967296", &read_u32, "invalid value: integer `4294967296`, expected u32");
  check("1e3", &read_u32, "invalid type: floating point `1000.0`, expected u32");
  check("null", &read_string, "invalid type: null, expected a string");
  check("\"x\"", &read_bool, "invalid type: string \"x\", expected a boolean");
  check("{}", &read_string_list, "invalid type: map, expected a sequence");
  check("[1]", &read_string_list, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(*read_u32(*parse("4294967295")), 4294967295u);
}

TEST(JsonWrite, PrettyAndCompactForms) {
  Ordered o = Ordered::object();
  o["name"] = "Zoë \"q\" \\ \x01";
  o["n"] = 3.0;
  o["f"] = 0.1;
  o["list"] = Ordered::array({"a", "b"});
  o["empty"] = Ordered::array();
  o["none"] = nullptr;
  EXPECT_EQ(*write_pretty(o),
            "{\n  \"name\": \"Zoë \\\"q\\\" \\\\ \\u0001\",\n  \"n\": 3.0,\n  \"f\": 0.1,\n  \"list\": [\n"
            "    \"a\",\n    \"b\"\n  ],\n  \"empty\": [],\n  \"none\": null\n}");
  EXPECT_EQ(*write_compact(o), "{\"name\":\"Zoë \\\"q\\\" \\\\ \\u0001\",\"n\":3.0,\"f\":0.1,\"list\":[\"a\",\"b\"],"
                               "\"empty\":[],\"none\":null}");
  EXPECT_FALSE(path_value(std::filesystem::path("bad\xff")));
  EXPECT_TRUE(float_value(std::numeric_limits<double>::infinity()).is_null());
}

}  // namespace
}  // namespace kivo::json
