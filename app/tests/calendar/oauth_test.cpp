/*
 * Tests the PKCE values, the callback pages, the loopback listener and the wait for the redirect,
 * playing the browser over real sockets. Many flow tests go through start_flow, which binds a
 * listener, gives it away to a second thread running run_authorization, and hands back the port
 * and a future. The test then sends requests to that port and takes the code or error from the
 * future. Limits and the clock come in as arguments or through CallbackOptions, so that time-outs
 * run in a fraction of a second. The sign-in tests replace the consent address and the opener with
 * lambdas.
 */
#include "calendar/oauth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <set>
#include <thread>

#include "calendar/browser.h"
#include "util/log.h"

namespace kivo::calendar {
namespace {

using namespace std::chrono;
using testing::body_of;
using testing::browse;
using testing::BrowserConnection;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::status_line;

using Result = std::expected<std::string, CalendarError>;

// Holds both a '-' and a '_', so that the redirect table can send it percent-encoded as %2D and
// %5F and still expect a match.
constexpr std::string_view kState = "expected-state_value-1";

// Padding with '=' fails here, while an empty string passes, so callers check the length as well.
// The cast matters because isalnum is undefined for a negative char.
bool is_base64url(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// A flow running on its own thread. The future comes from std::async, so destroying it waits for
// the thread: a test that leaves early still sits out the rest of the flow's limit unless
// something ends the flow first.
struct Flow {
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::future<Result> result;
};

Flow start_flow(milliseconds limit = 10s, CallbackOptions options = {}, bool use_localhost = false) {
  auto bound = bind_loopback(use_localhost);
  EXPECT_TRUE(bound) << bound.error().to_string();
  Flow f;
  // Port and IPv6 support are read before the listener moves into the thread, since
  // bound->listener is empty afterwards.
  f.port = bound->listener->port();
  f.ipv6 = bound->listener->serves_ipv6();
  // launch::async is required: a deferred task would not start until get(), and the test's
  // requests would find nobody answering. The lambda is mutable because it moves the listener out
  // of its own capture.
  f.result = std::async(std::launch::async, [listener = std::move(bound->listener), limit, options]() mutable {
    return run_authorization(std::move(listener), kState, limit, options);
  });
  return f;
}

// The parentheses keep an empty code, shown as "(code )", apart from any error text.
std::string error_text(const Result& r) { return r ? "(code " + *r + ")" : r.error().to_string(); }

TEST(Pkce, MatchesTheExampleOfRfc7636) {
  const std::array<std::uint8_t, 32> bytes{116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                           125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                           191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The 32 bytes become 43 characters without padding. The challenge is the hash of those
  // characters, not of the bytes they encode.
  PkcePair p = pkce_pair_from(bytes);
  EXPECT_EQ(p.verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(p.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, DrawsFreshValuesOfTheRightLengthInTheUrlSafeAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    PkcePair p = pkce_pair();
    std::string state = oauth_state();
    EXPECT_EQ(p.verifier.size(), 43u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(state.size(), 22u);
    for (const auto* s : {&p.verifier, &p.challenge, &state}) EXPECT_TRUE(is_base64url(*s)) << *s;
    EXPECT_EQ(pkce_challenge(p.verifier), p.challenge);
    seen.insert(p.verifier);
    seen.insert(state);
  }
  // 50 rounds add a verifier and a state each. The set drops duplicates, so a single repeated
  // value would leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
  // These 24 bits split into the six-bit groups 62, 63, 62, 63, the two values where the URL-safe
  // alphabet differs from plain base64 and its '+' and '/'.
  const std::uint8_t all_ones[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64url(all_ones), "-_-_");
}

// The page sizes appear here and again in the literal Content-Length headers, so a change to a
// page's text must update both.
TEST(CallbackPage, HasTheExactBytesAndLengths) {
  EXPECT_EQ(kSuccessPage.size(), 188u);
  EXPECT_EQ(kFailurePage.size(), 192u);
  EXPECT_EQ(callback_response(true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 188\r\nConnection: close\r\n\r\n" +
                std::string(kSuccessPage));
  EXPECT_EQ(callback_response(false),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 192\r\nConnection: close\r\n\r\n" +
                std::string(kFailurePage));
}

TEST(BindLoopback, NamesTheListenersPortIn127OrLocalhostForm) {
  auto ip = bind_loopback(false);
  auto local = bind_loopback(true);
  ASSERT_TRUE(ip && local);
  EXPECT_EQ(ip->redirect_uri, "http://127.0.0.1:" + std::to_string(ip->listener->port()));
  EXPECT_EQ(local->redirect_uri, "http://localhost:" + std::to_string(local->listener->port()));
  // Both listeners are still open at this point, so they cannot share a port.
  EXPECT_NE(ip->listener->port(), local->listener->port());
}

// Pins which answer wins when a redirect has several problems. An error parameter beats a valid
// code and state, even when its value is empty. A wrong state is reported before a missing code,
// and a code without a state counts as a mismatch. With neither code nor state, as in "/", the
// outcome is the missing code.
TEST(RunAuthorization, AnswersEachRedirectAndDecidesInOrder) {
  struct Case {
    std::string target;
    bool success_page;
    std::string outcome;  // the code in parentheses, or the error's display text
  };
  const std::string mismatch = "OAuth error: State mismatch — possible CSRF attack. Please try again.";
  const std::string state = std::string(kState);
  // The later rows cover parsing. In "a%2Fb+c%20d%zz" the %2F becomes a slash, '+' and %20 become
  // spaces, the malformed %zz stays as it is, and the first code wins over the second. %FF is not
  // valid UTF-8 and turns into the replacement character. A bare "code" counts as present with an
  // empty value, empty pairs between '&' are skipped, and "#frag" is cut off before the state is
  // compared.
  const Case cases[] = {
      {"/?code=abc&state=" + state, true, "(code abc)"},
      {"/?state=" + state + "&code=abc&scope=x+y", true, "(code abc)"},
      {"/?error=access_denied&state=" + state, false, "OAuth error: Authorization denied: access_denied"},
      {"/?code=abc&state=" + state + "&error=", false, "OAuth error: Authorization denied: "},
      {"/?code=abc&state=someone-else", false, mismatch},
      {"/?code=abc", false, mismatch},
      {"/?code=abc&state=" + state + "x", false, mismatch},
      {"/?state=someone-else", false, mismatch},
      {"/", false, "OAuth error: No authorization code received"},
      {"/?state=" + state, false, "OAuth error: No authorization code received"},
      {"/?code=a%2Fb+c%20d%zz&state=" + state + "&code=second", true, "(code a/b c d%zz)"},
      {"/?code=%C3%A9%FF&state=" + state, true, "(code é\xEF\xBF\xBD)"},
      {"/?code&state=" + state, true, "(code )"},
      {"/?&&code=x&&state=" + state + "#frag", true, "(code x)"},
      {"/?state=expected%2Dstate%5Fvalue%2D1&code=y", true, "(code y)"},
  };
  for (const auto& c : cases) {
    // Every row ends its flow, with a code or an error, so each needs a new listener.
    Flow f = start_flow();
    auto response = browse(f.port, c.target);
    ASSERT_TRUE(response) << c.target;
    Result r = f.result.get();
    EXPECT_EQ(error_text(r), c.outcome) << c.target;
    EXPECT_EQ(*response, callback_response(c.success_page)) << c.target;
  }
}

// A line without a target is treated like "/", so it ends the flow with an error instead of being
// passed over as another path would be.
TEST(RunAuthorization, ReadsARequestLineOfOneTokenAsTheRootWithoutACode) {
  Flow f = start_flow();
  BrowserConnection c(f.port);
  ASSERT_TRUE(c.send("GET\r\n"));
  auto response = c.read_to_end();
  EXPECT_EQ(error_text(f.result.get()), "OAuth error: No authorization code received");
  ASSERT_TRUE(response);
  EXPECT_EQ(status_line(*response), "HTTP/1.1 400 Bad Request");
}

TEST(RunAuthorization, ServesOtherPathsAndSilentConnectionsAndWaitsForTheRedirect) {
  CallbackOptions options;
  // Short enough that the stalled connections run out well within the 2 s that the reads below
  // allow.
  options.request_line_limit = 200ms;
  Flow f = start_flow(10s, options);

  BrowserConnection preconnect(f.port);  // a browser's spare connection: sends nothing
  ASSERT_TRUE(preconnect.connected());
  BrowserConnection slow(f.port);  // sends half a line and stalls
  // The code in this half line must never count, because the line is not finished.
  ASSERT_TRUE(slow.send("GET /?code=stolen&sta"));
  BrowserConnection huge(f.port);  // a line longer than the reader takes
  ASSERT_TRUE(huge.send("GET /?" + std::string(kMaxRequestLine + 10, 'a')));

  // Answered while the three connections above are still open or timing out, so a stalled client
  // must not block the next one for good.
  auto favicon = browse(f.port, "/favicon.ico");
  ASSERT_TRUE(favicon);
  EXPECT_EQ(*favicon, callback_response(false));
  // Code and state are both right, but the path is not "/", so this gets the failure page and the
  // flow keeps waiting.
  auto other = browse(f.port, "/callback?code=abc&state=" + std::string(kState));
  ASSERT_TRUE(other);
  EXPECT_EQ(status_line(*other), "HTTP/1.1 400 Bad Request");
  // Waiting for 0 ms only asks whether the result is there yet.
  EXPECT_EQ(f.result.wait_for(0ms), std::future_status::timeout) << "only the redirect ends the flow";

  // The stalled connections are dropped once their time is up; the flow goes on.
  EXPECT_EQ(huge.read_to_end(2s), "");
  // A dropped connection gets no bytes at all, not even the failure page.
  EXPECT_EQ(preconnect.read_to_end(2s), "");
  EXPECT_EQ(slow.read_to_end(2s), "");

  auto redirect = browse(f.port, "/?code=the-code&state=" + std::string(kState));
  ASSERT_TRUE(redirect);
  EXPECT_EQ(status_line(*redirect), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(*redirect), kSuccessPage);
  EXPECT_EQ(error_text(f.result.get()), "(code the-code)");
}

TEST(RunAuthorization, TakesTheRedirectOfLocalhostOverIpv6) {
  Flow f = start_flow(10s, {}, true);
  if (!f.ipv6) {
    // Ends the flow at once, so that get() does not wait out the 10 s before the skip.
    browse(f.port, "/?error=stop");
    f.result.get();
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  auto response = browse(f.port, "/?code=over-v6&state=" + std::string(kState), true);
  ASSERT_TRUE(response);
  EXPECT_EQ(status_line(*response), "HTTP/1.1 200 OK");
  EXPECT_EQ(error_text(f.result.get()), "(code over-v6)");
}

TEST(RunAuthorization, TimesOutWithoutAConnectionAtTheLimit) {
  // Must exist before the flow starts, or the line about the listening port would be missed.
  log::Capture logs;
  // Taken before the flow begins, so the measured time includes binding and thread start and
  // cannot fall below the 300 ms limit.
  auto started = steady_clock::now();
  Flow f = start_flow(300ms);
  Result r = f.result.get();
  auto took = steady_clock::now() - started;
  EXPECT_EQ(error_text(r), "OAuth error: Authorization timed out. Please try again.");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 200ms + 300ms) << "at most one poll late, with room for a busy machine";
  EXPECT_TRUE(logs.contains(log::Level::info, "kivo_lib::calendar::oauth",
                            "OAuth callback server listening on port " + std::to_string(f.port)));
  EXPECT_FALSE(BrowserConnection(f.port).connected()) << "the listener is closed on return";
}

TEST(RunAuthorization, NeverLetsASilentConnectionOutlastTheLimit) {
  CallbackOptions options;
  // If only this limit applied to the silent connection, the flow would return after 10 s, far
  // beyond the 800 ms allowed below.
  options.request_line_limit = 10s;  // longer than the flow's limit
  auto started = steady_clock::now();
  Flow f = start_flow(300ms, options);
  BrowserConnection silent(f.port);
  ASSERT_TRUE(silent.connected());
  Result r = f.result.get();
  EXPECT_EQ(error_text(r), "OAuth error: Authorization timed out. Please try again.");
  EXPECT_LT(steady_clock::now() - started, 300ms + 200ms + 300ms);
  EXPECT_EQ(silent.read_to_end(2s), "") << "its connection closes with the listener";
}

TEST(RunAuthorization, MeasuresItsLimitOnTheInjectedClock) {
  // Each reading of the clock moves it 50 s on: 120 s pass within a few rounds, not in real time.
  auto t = std::make_shared<steady_clock::time_point>(steady_clock::now());
  CallbackOptions options;
  // The options and their function may be copied, so the time sits behind a shared pointer and
  // every copy advances the same clock. Three readings after the first, 150 s have passed, which
  // is beyond the limit of 120 s.
  options.clock = [t] { return *t += 50s; };
  auto bound = bind_loopback(false);
  ASSERT_TRUE(bound);
  auto started = steady_clock::now();
  Result r = run_authorization(std::move(bound->listener), kState, 120s, options);
  EXPECT_EQ(error_text(r), "OAuth error: Authorization timed out. Please try again.");
  EXPECT_LT(steady_clock::now() - started, 5s);
}

TEST(RunAuthorization, TakesTheLimitInWholeSeconds) {
  auto bound = bind_loopback(false);
  ASSERT_TRUE(bound);
  std::uint16_t port = bound->listener->port();
  auto result = std::async(std::launch::async, [l = std::move(bound->listener)]() mutable {
    // The explicit type selects the form that takes whole seconds rather than a chrono duration.
    return run_authorization(std::move(l), kState, std::uint64_t{120});
  });
  auto response = browse(port, "/?code=c&state=" + std::string(kState));
  EXPECT_EQ(error_text(result.get()), "(code c)");
  ASSERT_TRUE(response);
  EXPECT_EQ(*response, callback_response(true));
}

// The opener plays the provider and the browser: it follows the consent address, which here
// redirects at once to the loopback listener with the code.
TEST(SignIn, OpensTheConsentPageAndReturnsTheCodeWithItsVerifierAndRedirect) {
  std::string opened;
  std::thread browser;
  // The challenge travels inside the code, so the checks at the end can tie the returned code to
  // the returned PKCE pair.
  auto consent = [](const PkcePair& pkce, std::string_view state, std::string_view redirect) {
    return std::string(redirect) + "/?code=granted-" + pkce.challenge + "&state=" + std::string(state);
  };
  auto opener = [&](std::string_view url) -> std::expected<void, std::string> {
    opened = std::string(url);
    const std::string prefix = "http://localhost:";
    // What remains is "PORT/?code=...": the first slash separates the port from the request
    // target.
    std::string rest = opened.substr(prefix.size());
    auto port = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
    std::string target = rest.substr(rest.find('/'));
    // The request runs on its own thread, so the opener can return at once instead of waiting for
    // the listener's answer.
    browser = std::thread([port, target] { browse(port, target); });
    return {};
  };
  auto grant = sign_in_in_browser(true, consent, opener, 10s);
  // Joined before the first ASSERT, since a failing one returns from the test and destroying a
  // joinable thread ends the process.
  browser.join();
  ASSERT_TRUE(grant) << grant.error().to_string();
  EXPECT_THAT(opened, StartsWith(grant->redirect_uri + "/?code=granted-"));
  EXPECT_THAT(grant->redirect_uri, StartsWith("http://localhost:"));
  EXPECT_EQ(grant->code, "granted-" + grant->pkce.challenge);
  EXPECT_EQ(pkce_challenge(grant->pkce.verifier), grant->pkce.challenge);
}

// A failing opener does not end the sign-in: its message goes to the log as a warning, and the
// caller gets the time-out after the full limit.
TEST(SignIn, WaitsOutTheLimitWhenTheBrowserCannotBeOpened) {
  log::Capture logs;
  auto consent = [](const PkcePair&, std::string_view, std::string_view) { return std::string("https://consent"); };
  auto opener = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no browser"));
  };
  auto grant = sign_in_in_browser(false, consent, opener, 200ms);
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().to_string(), "OAuth error: Authorization timed out. Please try again.");
  EXPECT_TRUE(logs.contains(log::Level::warn, "kivo_lib::calendar::oauth", "no browser"));
}

}  // namespace
}  // namespace kivo::calendar
