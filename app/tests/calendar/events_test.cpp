#include "calendar/events.h"

#include <gtest/gtest.h>

namespace kivo::calendar {
namespace {

TEST(CalendarError, DisplaysEachKindWithItsCarriedText) {
  struct Case {
    CalendarError error;
    const char* display;
  };
  const Case cases[] = {
      {CalendarError::not_connected("Google"), "Not connected to Google"},
      {CalendarError::auth_expired("Google"), "Authentication expired for Google. Please reconnect."},
      {CalendarError::auth_expired("Microsoft token refresh failed: {\"error\":\"invalid_grant\"}"),
       "Authentication expired for Microsoft token refresh failed: {\"error\":\"invalid_grant\"}. Please reconnect."},
      {CalendarError::network("timed out"), "Network error: timed out"},
      {CalendarError::api("No email in userinfo"), "API error: No email in userinfo"},
      {CalendarError::database("Failed to open cache: unable to open database file"),
       "Database error: Failed to open cache: unable to open database file"},
      {CalendarError::oauth("No authorization code received"), "OAuth error: No authorization code received"},
      {CalendarError::oauth(""), "OAuth error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
}

TEST(CalendarProvider, HasALowerCaseTextAndACapitalisedWord) {
  EXPECT_EQ(provider_text(CalendarProvider::Google), "google");
  EXPECT_EQ(provider_text(CalendarProvider::Microsoft), "microsoft");
  EXPECT_EQ(provider_word(CalendarProvider::Google), "Google");
  EXPECT_EQ(provider_word(CalendarProvider::Microsoft), "Microsoft");
}

TEST(StringList, ReadsOnlyAWholeArrayOfStrings) {
  EXPECT_EQ(string_list_json({}), "[]");
  EXPECT_EQ(string_list_json({"a@x", "b \"q\"", "ü"}), "[\"a@x\",\"b \\\"q\\\"\",\"ü\"]");
  EXPECT_EQ(parse_string_list(" [\"a\", \"b\"]\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(parse_string_list("[]"), std::vector<std::string>{});
  for (const char* bad : {"", "null", "\"a\"", "[1]", "[\"a\", null]", "{\"a\":1}", "[\"a\"] x", "[\"a\",]"}) {
    EXPECT_FALSE(parse_string_list(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::calendar
