#include "shell/navigation.h"

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

struct Case {
  const char* what;
  NavigationRequest request;
  NavigationVerdict verdict;
};

TEST(Navigation, OnlyAUsersClickOnALinkLeavesAndOurPagesStay) {
  using enum NavigationVerdict;
  const Case cases[] = {
      {"our page", {"kivo://app/index.html"}, Load},
      {"our origin alone", {"kivo://app"}, Load},
      {"our page in a new window", {"kivo://app/index.html", true, true, true}, Refuse},
      {"our page with Ctrl held", {"kivo://app/index.html", false, true, true, true}, Refuse},
      {"a look-alike origin", {"kivo://application/x"}, Refuse},
      {"a clicked web link", {"https://example.com/x", false, true, true}, OpenOutside},
      {"a clicked link to a new window", {"https://example.com/x", true, true, true}, OpenOutside},
      {"a clicked mail link", {"mailto:someone@example.com", false, true, true}, OpenOutside},
      {"a clicked telephone link", {"tel:+4912345", false, true, true}, OpenOutside},
      {"a clicked file link", {"file:///etc/passwd", false, true, true}, Refuse},
      {"a script's click", {"https://example.com/x", false, true, false}, Refuse},
      {"a script setting location", {"https://example.com/x", false, false, false}, Refuse},
      {"a form sent by the user", {"https://example.com/x", false, false, true}, Refuse},
      {"a frame's address", {"http://example.com/frame", false, false, false}, Refuse},
      {"http without a host", {"http:example.com", false, true, true}, Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.request), c.verdict) << c.what;
}

TEST(Navigation, TheLogNamesOnlyTheSchemeAndHost) {
  EXPECT_EQ(navigation_log_origin("https://user:secret@example.com:8080/path?token=x#y"), "https://example.com:8080");
  EXPECT_EQ(navigation_log_origin("tel:+4912345"), "tel:");
  EXPECT_EQ(navigation_log_origin("HTTP://Example.com"), "http://Example.com");
  EXPECT_EQ(navigation_log_origin("nothing"), "(no scheme)");
}

}  // namespace
}  // namespace kivo::shell
