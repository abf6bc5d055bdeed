/*
 * Pins the exact bytes of the engine's JSON output, from single numbers and strings up to complete
 * messages. The number and string helpers are tested alone first, then serialise is checked for
 * the message kinds that are built from them. Comparison is by text, since parsing would hide key
 * order and number format.
 */
#include "json_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol.h"

namespace kivo::live_engine {
namespace {

// Digits are the fewest that read back to the same double, so 1/3 needs sixteen. Plain notation
// runs from 0.00001 up to 1e15, while 1e-6 and 1e16 switch to an exponent. Negative zero keeps its
// sign.
TEST(JsonNumbers, DoublesAreShortestWithPointZeroOnWholeNumbers) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},       {0.0, "0.0"},
      {-0.0, "-0.0"},     {12.48, "12.48"},
      {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},
      {2.5, "2.5"},       {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e17, "1.5e17"},
      {0.0001, "0.0001"}, {1e-5, "0.00001"},
      {1e-6, "1e-6"},     {1.25e-7, "1.25e-7"},
      {-4.9, "-4.9"},     {123456.789, "123456.789"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_f64(value), text) << value;
}

// Widening 0.1f to double first would print 0.10000000149011612. The switch to an exponent also
// differs from doubles: 1e-6f is still written out, and 1e13f is not.
TEST(JsonNumbers, FloatsUseTheirOwnWidth) {
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(2.0f), "2.0");
  EXPECT_EQ(format_f32(-1.5f), "-1.5");
  EXPECT_EQ(format_f32(1e-6f), "0.000001");
  EXPECT_EQ(format_f32(1e13f), "1e13");
}

// JSON has no notation for NaN or infinity.
TEST(JsonNumbers, NonFiniteIsNull) {
  EXPECT_EQ(format_f64(std::nan("")), "null");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonStrings, EscapesTheStandardWay) {
  std::string out;
  // Control characters below 0x20 are escaped, by short form where one exists, while 0x7f and the
  // two bytes of é pass through unchanged.
  append_json_string(out, "q\" b\\ n\n t\t r\r b\b f\f \x01 \x1f z\x7f \xc3\xa9");
  EXPECT_EQ(out, R"("q\" b\\ n\n t\t r\r b\b f\f \u0001 \u001f z)"
                 "\x7f \xc3\xa9\"");
}

TEST(JsonStrings, NulIsEscapedAndBadUtf8Repaired) {
  std::string out;
  // The length is given because a plain literal would end at the NUL, leaving only "a".
  append_json_string(out, std::string("a\0b\xff", 4));
  EXPECT_EQ(out, "\"a\\u0000b\xef\xbf\xbd\"");
}

TEST(EngineLines, EveryKindKeepsItsKeyOrder) {
  EXPECT_EQ(serialise(ErrorMessage{"bad frame header"}), R"({"kind":"error","message":"bad frame header"})");
  EXPECT_EQ(serialise(ReadyMessage{"sherpa-onnx", "m", 64}),
            R"({"kind":"ready","engine":"sherpa-onnx","model":"m","speaker_dim":64})");
  EXPECT_EQ(serialise(ReadyMessage{"sherpa-onnx", "", std::nullopt}),
            R"({"kind":"ready","engine":"sherpa-onnx","model":"","speaker_dim":null})");
  EXPECT_EQ(serialise(PartialMessage{0, 3, 12.48, "on \"air\""}),
            R"({"kind":"partial","stream":0,"seg":3,"start":12.48,"text":"on \"air\""})");
  // Without an embedding the key is left out, unlike speaker_dim and final_latency_p95, which are
  // written as null.
  EXPECT_EQ(serialise(FinalMessage{1, 0, 1.0, 3.0, "a\nb", std::nullopt}),
            R"({"kind":"final","stream":1,"seg":0,"start":1.0,"end":3.0,"text":"a\nb"})");
  // The largest 64-bit seg must be written as an integer, since a double cannot hold it exactly. A
  // NaN inside the embedding becomes null in its place, so the element count stays the same.
  EXPECT_EQ(serialise(FinalMessage{1, 18446744073709551615ull, 0.5, 2.25, "x",
                                   std::vector<float>{0.5f, std::nanf(""), -2.0f}}),
            R"({"kind":"final","stream":1,"seg":18446744073709551615,"start":0.5,"end":2.25,"text":"x",)"
            R"("embedding":[0.5,null,-2.0]})");
  EXPECT_EQ(serialise(BenchMessage{2, 0.0, 0.25, std::nan(""), std::nullopt}),
            R"({"kind":"bench","stream":2,"audio_secs":0.0,"proc_secs":0.25,"rtf":null,"final_latency_p95":null})");
  EXPECT_EQ(serialise(BenchMessage{0, 2.5, 0.5, 0.2, 0.125}),
            R"({"kind":"bench","stream":0,"audio_secs":2.5,"proc_secs":0.5,"rtf":0.2,"final_latency_p95":0.125})");
}

}  // namespace
}  // namespace kivo::live_engine
