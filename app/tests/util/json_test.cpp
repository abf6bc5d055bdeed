/*
 * Checks the JSON reader, the typed read functions and the writers, with exact error texts and
 * positions. Text is parsed into a Node tree that keeps key order and duplicates; from there it is
 * read as a typed value or turned into an nlohmann value and written. The sorted writer goes
 * straight from text to output, so its tests use the way through the tree as the reference: both
 * must give the same bytes or the same refusal. A refused text must leave the output as it was.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "util/json_sorted.h"

namespace kivo::json {
namespace {

TEST(JsonParse, KeepsDuplicateKeysAndOrder) {
  auto n = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(n) << n.error().to_string();
  // Asserted, since the index 2 used below would be out of range if the duplicate keys had been
  // merged.
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].first, "b");
  EXPECT_EQ(n->members[2].second.unsigned_value, 3u);
}

TEST(JsonParse, RefusesWhatIsNotOneValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Lines and columns count from 1. A text that ends too early is reported at its last character:
  // "[1, 2" has five, hence column 5. The empty text has none and is still placed at column 1.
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

// nlohmann's lexer reads a NUL as the end of the text; our reader refuses it where it stands.
TEST(JsonParse, RefusesANulWhereverItStands) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;
  };
  // The s suffix keeps the bytes after the NUL; a plain literal would be cut there and would test
  // a shorter text. The message depends on what the reader was waiting for at that point, such as
  // a value, a key, a colon or a comma.
  const Case cases[] = {
      {"1\0x"s, "trailing characters at line 1 column 2"},
      {"{\"a\": 1}\n\0"s, "trailing characters at line 2 column 1"},
      {"\0"s, "expected value at line 1 column 1"},
      {"[1, \0]"s, "expected value at line 1 column 5"},
      {"[1\0]"s, "expected `,` or `]` at line 1 column 3"},
      {"{\0}"s, "key must be a string at line 1 column 2"},
      {"{\"a\"\0: 1}"s, "expected `:` at line 1 column 5"},
      {"\"a\0b\""s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_FALSE(n) << c.error;
    EXPECT_EQ(n.error().to_string(), c.error);
  }
  // Written as an escape, a NUL is an ordinary character of a text.
  auto escaped = parse(R"("a\u0000b")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->string, "a\0b"s);
}

TEST(JsonParse, NumbersBeyondAFloatAreRefusedInOurOwnWords) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The position is that of the number's last character: in "[-1e400]" the number fills columns 2
  // to 7.
  const Case cases[] = {
      {"1e999", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"{\"a\": 1.5e309}", "number out of range at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto n = parse(c.text);
    ASSERT_FALSE(n) << c.text;
    EXPECT_EQ(n.error().to_string(), c.error) << c.text;
  }
  // Too long for an integer but within a float, and too small to matter: both are numbers.
  EXPECT_EQ(parse("18446744073709551616")->kind, Node::Kind::Float);
  EXPECT_EQ(parse("1e-400")->float_value, 0.0);
}

// Nesting as deep as the reader allows, and one level more, in arrays and in objects.
std::string nested(std::size_t depth, bool objects) {
  std::string open = objects ? "{\"a\":" : "[";
  std::string close = objects ? "}" : "]";
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "1";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonParse, TextAndParsedValuesStopAtTheSameDepth) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    EXPECT_TRUE(parse(nested(128, objects)));
    auto text = parse(nested(129, objects));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "recursion limit exceeded");

    EXPECT_TRUE(from_value(nlohmann::json::parse(nested(128, objects))));
    // The nlohmann tree itself is built at any of these depths, so from_value has to apply the
    // limit. At 100,000 levels it must stop early and not first descend to the bottom, which could
    // exhaust the stack. A tree has no text positions, so the message stands alone.
    for (std::size_t depth : {129u, 100'000u}) {
      auto value = from_value(nlohmann::json::parse(nested(depth, objects)));
      ASSERT_FALSE(value) << depth;
      EXPECT_EQ(value.error().to_string(), "recursion limit exceeded") << depth;
    }
  }
}

TEST(JsonParse, PlacesValuesAtTheirLastCharacter) {
  auto n = parse("{\n  \"a\": true,\n  \"b\": 12\n}");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->find("a")->end->line, 2u);
  // In the second line, "true" fills columns 8 to 11; the comma after it is not part of the value.
  EXPECT_EQ(n->find("a")->end->column, 11u);
  EXPECT_EQ(n->find("b")->end->line, 3u);
  EXPECT_EQ(n->find("b")->end->column, 9u);
}

TEST(JsonRead, NamesWhatWasFoundAndWhatWasExpected) {
  // The reader is passed as a function, so one helper serves every target type. The text must
  // parse first: what is tested is the refusal of a well-formed value of the wrong type or range.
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
  // A number written with an exponent is a float even when it is whole, so it is refused for its
  // type and printed as `1000.0`.
  check("1e3", &read_u32, "invalid type: floating point `1000.0`, expected u32");
  check("null", &read_string, "invalid type: null, expected a string");
  check("\"x\"", &read_bool, "invalid type: string \"x\", expected a boolean");
  check("{}", &read_string_list, "invalid type: map, expected a sequence");
  check("[1]", &read_string_list, "invalid type: integer `1`, expected a string");
  // The largest value that fits; 4294967296 above is the first that does not.
  EXPECT_EQ(*read_u32(*parse("4294967295")), 4294967295u);
}

TEST(JsonWrite, PrettyAndCompactForms) {
  // Ordered keeps the order of insertion, so "name" stays before "f" in both outputs.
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
  EXPECT_EQ(*write_compact(o),
            "{\"name\":\"Zoë \\\"q\\\" \\\\ \\u0001\",\"n\":3.0,\"f\":0.1,\"list\":[\"a\",\"b\"],"
            "\"empty\":[],\"none\":null}");
  EXPECT_FALSE(path_value(std::filesystem::path("bad\xff")));
  // JSON has no way to write infinity, so it becomes null.
  EXPECT_TRUE(float_value(std::numeric_limits<double>::infinity()).is_null());
}

TEST(JsonWrite, CompactFormsWriteTheShortestFloatThatReadsBack) {
  // nlohmann's own printer gives 200.52843845910579 here.
  Ordered o = Ordered::array({200.5284384591058, 1e21, 0.0, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(*write_compact(o), "[200.5284384591058,1e+21,0.0,null]");
  std::string out;
  append_compact(out, o);
  EXPECT_EQ(out, "[200.5284384591058,1e+21,0.0,null]");
}

TEST(JsonWrite, OnlyTheAnswerWriterRepairsTextThatIsNotUtf8) {
  Ordered o = Ordered::object();
  o["bad\xfe"] = "x\xff";
  // Counted from zero, the bad byte follows "bad" at index 3. The key is met before its value, so
  // the 0xFF in the value is not the one reported.
  EXPECT_EQ(write_compact(o).error(), "invalid UTF-8 byte at index 3: 0xFE");
  std::string out;
  append_compact(out, o);
  EXPECT_EQ(out, "{\"bad\xEF\xBF\xBD\":\"x\xEF\xBF\xBD\"}");
  out.clear();
  // Unlike Ordered, a plain nlohmann::json sorts its keys, so "a" comes out first although "b" was
  // read first.
  append_compact(out, nlohmann::json::parse(R"({"b":[1,-2,3.5],"a":"\u00e4"})"));
  EXPECT_EQ(out, "{\"a\":\"ä\",\"b\":[1,-2,3.5]}");
}

namespace sorted {

// What the generic reading writes: the tree, its keys sorted, written compactly.
std::string through_a_tree(std::string_view text) {
  auto node = parse(text);
  if (!node) return "refused: " + node.error().to_string();
  std::string out;
  append_compact(out, to_value(*node));
  return out;
}

std::string streamed(std::string_view text) {
  // The five characters put in front show that the writer appends and, when it refuses, takes back
  // only its own output. They are cut off again on success.
  std::string out = "kept|";
  auto r = append_sorted_compact(out, text);
  if (!r) {
    // Nothing of a refused text is left behind.
    EXPECT_EQ(out, "kept|") << text;
    return "refused: " + r.error().to_string();
  }
  return out.substr(5);
}

TEST(JsonSortedCompact, WritesWhatTheGenericReadingWritesOrRefusesInItsWords) {
  using namespace std::string_literals;
  // The accepted texts cover nested and repeated keys, numbers at the limits of the integer types,
  // escapes and keys that are prefixes of each other. No expected output is written down, since
  // the tree's answer is the measure.
  const std::string texts[] = {
      R"({"zeta":1,"alpha":{"b":2,"a":1}})",
      R"({"b":1,"a":2,"b":3})",
      R"({"b":{"y":1},"a":[],"b":{"x":[{"k":2,"j":1}]}})",
      "{\n  \"segments\": [\n    {\n      \"start\": 0.0,\n      \"end\": 1.50,\n      \"text\": \"Hi \\\"you\\\"\",\n"
      "      \"speaker\": null\n    }\n  ],\n  \"language\": \"en\",\n  \"model\": \"base\"\n}",
      R"([1, -0, 2.0, 1e3, -12, 0.1, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1e-400])",
      R"(["\u0000\u001f\t\n\"\\\/", "é \u00e9 \ud83d\ude00 ✓", "\u2028"])",
      R"({"é":1,"e":2,"E":3,"":4,"ab":5,"a":6})",
      "  true \r\n",
      "null",
      "\"just text\"",
      "{}",
      "[[], {}, [{}]]",
      // Refused, each as the reader refuses it.
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{\"a\": 1",
      "[1, 2",
      "{\"a\" 1}",
      "[1,]",
      "tru",
      "\"cut",
      "1e999",
      "\"\xff\"",
      "1\0x"s,
      "[1, \0]"s,
      "\"a\0b\""s,
      "{\"a\": 1}\n\0"s,
  };
  for (const auto& text : texts) EXPECT_EQ(streamed(text), through_a_tree(text)) << text;
}

TEST(JsonSortedCompact, StopsAtTheDepthOfTheReader) {
  for (bool objects : {false, true}) {
    EXPECT_EQ(streamed(nested(128, objects)), through_a_tree(nested(128, objects)));
    EXPECT_EQ(streamed(nested(129, objects)), through_a_tree(nested(129, objects)));
    // Equality alone would also hold if both ways failed for some other reason, so the words are
    // checked once. "refused: " has 9 characters and the message 24, which makes 33 and leaves out
    // the position.
    EXPECT_EQ(streamed(nested(129, objects)).substr(0, 33), "refused: recursion limit exceeded");
  }
}

TEST(JsonSortedCompact, OneWriterReadsEachTextAfreshWhateverTheOneBeforeLeftOpenOrRefused) {
  using namespace std::string_literals;
  // Each text after one cut or refused deep inside objects and lists, and one with fewer or more
  // members than the one before, whose buffers are kept.
  const std::string texts[] = {
      R"({"b":{"y":[1,{"k":2,"j":)",
      R"({"b":1,"a":2,"b":3})",
      nested(129, true),
      R"([{"z":1,"a":2,"m":{"q":[]}},3])",
      "{\"a\": [1, \0]}"s,
      R"({"c":{"b":1,"a":[]}})",
      "\xEF\xBB\xBF{}",
      R"({"one":1})",
      R"({"e":5,"d":4,"c":3,"b":2,"a":1,"f":{"y":"x"}})",
      "[1,]",
      "7",
  };
  // One writer serves all texts, so their order matters: a level or member left from a cut text
  // would show up in the next result. The reference comes from streamed, which goes through the
  // free function and not through this writer.
  SortedCompactWriter writer;
  for (const auto& text : texts) {
    std::string out = "kept|";
    auto r = writer.append(out, text);
    if (r) {
      EXPECT_EQ(out.substr(5), streamed(text)) << text;
    } else {
      EXPECT_EQ(out, "kept|") << text;
      EXPECT_EQ("refused: " + r.error().to_string(), streamed(text)) << text;
    }
  }
}

TEST(JsonSortedCompact, KeepsEveryItemOfALongListOfSmallObjects) {
  std::string text = "{\"segments\":[";
  // Built by hand next to the input, so this check does not lean on the tree. In the input
  // "language" comes after the whole list but has to be written before it, so all 100,000 items
  // must be kept and moved intact.
  std::string expected = "{\"language\":\"en\",\"segments\":[";
  for (int i = 0; i < 100'000; ++i) {
    if (i) {
      text += ',';
      expected += ',';
    }
    const std::string n = std::to_string(i);
    text += "{\"text\":\"t" + n + "\",\"start\":" + n + ".5,\"speaker\":\"you\",\"end\":" + n + "}";
    expected += "{\"end\":" + n + ",\"speaker\":\"you\",\"start\":" + n + ".5,\"text\":\"t" + n + "\"}";
  }
  text += "],\"language\":\"en\"}";
  expected += "]}";
  EXPECT_EQ(streamed(text), expected);
}

}  // namespace sorted

}  // namespace
}  // namespace kivo::json
