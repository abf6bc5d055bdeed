#pragma once
// The sign-in half both calendar providers share: the OAuth 2.0 authorisation-code grant with
// PKCE (RFC 7636, S256) for a native application that catches the browser's redirect on the
// loopback interface (RFC 8252). Runs on a blocking worker, never the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "calendar/events.h"
#include "platform/loopback.h"

namespace kivo::calendar {

struct PkcePair {
  std::string verifier;   // 43 base64url characters
  std::string challenge;  // base64url of the verifier's SHA-256, 43 characters
};

// Both draw from OpenSSL's generator (per-thread state, seeded by the system); a generator that
// cannot deliver throws std::runtime_error rather than hand out guessable values.
PkcePair pkce_pair();
// 22 base64url characters: the value that ties the redirect to this attempt.
std::string oauth_state();

// The pair for a given verifier's 32 random bytes.
PkcePair pkce_pair_from(std::span<const std::uint8_t, 32> random_bytes);
// The S256 challenge of a verifier: base64url of the SHA-256 of its ASCII bytes.
std::string pkce_challenge(std::string_view verifier);
// RFC 4648 section 5 alphabet, without '=' padding.
std::string base64url(std::span<const std::uint8_t> bytes);

// The listener of one attempt with the redirect address to name in both the consent request and
// the code exchange: "http://127.0.0.1:PORT" or "http://localhost:PORT".
struct LoopbackRedirect {
  std::unique_ptr<platform::LoopbackServer> listener;
  std::string redirect_uri;
};

std::expected<LoopbackRedirect, CalendarError> bind_loopback(bool use_localhost);

inline constexpr std::string_view kSuccessPage =
    "<html><body style='font-family:system-ui;text-align:center;padding:60px;background:#0f1117;color:#e2e4e9'>"
    "<h2>Connected!</h2><p>You can close this tab and return to Kivo.</p></body></html>";
inline constexpr std::string_view kFailurePage =
    "<html><body style='font-family:system-ui;text-align:center;padding:60px;background:#0f1117;color:#e2e4e9'>"
    "<h2>Authorization Failed</h2><p>Please try again from Kivo settings.</p></body></html>";

// The whole HTTP/1.1 answer to the browser: the success page under "200 OK" or the failure page
// under "400 Bad Request".
std::string callback_response(bool success);

struct CallbackOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // How long an accepted connection may take to send its request line (browsers open spare
  // connections that send nothing).
  std::chrono::milliseconds request_line_limit = std::chrono::seconds(5);
  // The longest single wait, so the time limit is seen at most this late.
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200);
};

inline constexpr std::size_t kMaxRequestLine = 8192;

// Waits for the provider's redirect to "/" on the listener (taken over and closed on return),
// answers the browser and hands back the authorisation code. Requests for other paths get the
// failure page and waiting goes on.
std::expected<std::string, CalendarError> run_authorization(std::unique_ptr<platform::LoopbackServer> listener,
                                                            std::string_view expected_state,
                                                            std::chrono::milliseconds time_limit,
                                                            const CallbackOptions& options = {});
std::expected<std::string, CalendarError> run_authorization(std::unique_ptr<platform::LoopbackServer> listener,
                                                            std::string_view expected_state,
                                                            std::uint64_t time_limit_secs);

// Opens an address in the user's browser (the application handle's open_url on the desktop);
// the error is the reason as text.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;
// Builds the provider's consent address from the challenge, the state and the redirect address.
using AuthorizationUrl =
    std::function<std::string(const PkcePair& pkce, std::string_view state, std::string_view redirect_uri)>;

// What the code exchange needs: the code, with the verifier and the very redirect address of the
// consent request.
struct AuthorizationGrant {
  std::string code;
  PkcePair pkce;
  std::string redirect_uri;
};

inline constexpr std::uint64_t kConsentTimeLimitSecs = 120;

// One browser sign-in: draws the PKCE pair and state, binds the listener, opens the consent page
// and waits for the redirect. A page that cannot be opened is logged and the wait runs all the
// same (the user may open the address some other way).
std::expected<AuthorizationGrant, CalendarError> sign_in_in_browser(
    bool use_localhost, const AuthorizationUrl& authorization_url, const UrlOpener& open_url,
    std::chrono::milliseconds time_limit = std::chrono::seconds(kConsentTimeLimitSecs),
    const CallbackOptions& options = {});

}  // namespace kivo::calendar
