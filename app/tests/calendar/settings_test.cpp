#include "calendar/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kivo::calendar {
namespace {

// The secret can reach a text only through reveal(): no format call or log line takes it.
static_assert(!fmt::is_formattable<Secret>::value);

TEST(CalendarSettings, NameEachServiceByABaseAddressWithoutATrailingSlash) {
  const CalendarSettings s = built_calendar_settings();
  for (const auto* base : {&s.google_accounts_base, &s.google_token_base, &s.google_api_base, &s.microsoft_login_base,
                           &s.microsoft_graph_base}) {
    EXPECT_TRUE(base->starts_with("https://") || base->starts_with("http://")) << *base;
    EXPECT_FALSE(base->ends_with("/")) << *base;
  }
  for (const auto* domain :
       {&s.zoom_domain, &s.teams_domain, &s.teams_personal_domain, &s.google_meet_domain, &s.webex_domain}) {
    EXPECT_FALSE(domain->empty());
    EXPECT_EQ(domain->find('/'), std::string::npos) << *domain;
  }
}

}  // namespace
}  // namespace kivo::calendar
