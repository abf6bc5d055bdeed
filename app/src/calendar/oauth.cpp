/*
 * Runs the browser half of an OAuth sign-in, from random values to the authorisation code.
 * sign_in_in_browser draws the PKCE pair and the state, binds a loopback port, opens the consent
 * page and then waits in run_authorization. That loop gathers bytes per connection until a request
 * line is complete, and the path, query and state checks decide whether the line ends the flow.
 * The port must be bound before the page is opened, because the redirect address contains it. The
 * listener belongs to the waiting loop and is destroyed when the loop returns.
 */
#include "calendar/oauth.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/log.h"
#include "util/text.h"

namespace kivo::calendar {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "kivo_lib::calendar::oauth";
constexpr std::string_view kStateMismatch = "State mismatch — possible CSRF attack. Please try again.";

template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  // RAND_bytes reports success with exactly 1; other results leave the bytes unusable, so they are
  // never returned.
  std::array<std::uint8_t, N> out{};
  if (RAND_bytes(out.data(), static_cast<int>(N)) != 1) {
    throw std::runtime_error("The system's random generator failed");
  }
  return out;
}

// A fixed set of characters, independent of the locale; std::isspace would also need a cast for
// negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The second whitespace-separated token of the request line; "/" when there is none.
std::string_view request_target(std::string_view line) {
  std::size_t token = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (++token == 2) return line.substr(start, i - start);
  }
  return "/";
}

// Returns -1 for a character that is no hex digit, which form_decode uses to leave a stray '%'
// alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: '+' is a space, "%XX" a byte; a '%' without two hex digits
// stays as written. The bytes are read as UTF-8, invalid sequences replaced.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return text::to_valid_utf8(out);
}

struct RedirectQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// The first value of each of the three names; a pair without '=' has the empty value.
RedirectQuery read_query(std::string_view query) {
  // The query is split at '&' and '=' before anything is decoded, so an encoded "%26" or "%3D"
  // stays part of its value. For "code=a&code=b" the slot is already filled at the second pair and
  // "a" is kept. A bare "code" counts as present with an empty value.
  RedirectQuery q;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    std::optional<std::string>* slot = name == "code"    ? &q.code
                                       : name == "state" ? &q.state
                                       : name == "error" ? &q.error
                                                         : nullptr;
    if (slot && !*slot) *slot = std::move(value);
  }
  return q;
}

// The query of "http://127.0.0.1:PORT" + target, for a target whose path is "/".
std::expected<std::string_view, std::string> callback_query(std::string_view target) {
  // Control characters are refused before the target is taken apart; the spaces and line end
  // around it were already removed by request_target.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7F) return std::unexpected(std::string("invalid character in the request target"));
  }
  std::string_view rest = target.substr(0, target.find('#'));
  std::size_t q = rest.find('?');
  return q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
}

// Compares only the part before '?' or '#': "/?code=a" matches, "/favicon.ico" does not.
bool is_redirect_path(std::string_view target) {
  std::size_t end = target.find_first_of("?#");
  return target.substr(0, end) == "/";
}

// What the decision of one redirect request gives: the code, or the failure of the flow.
using Outcome = std::expected<std::string, CalendarError>;

// A code is handed out only if the state is present and equal to the expected one. A missing state
// is checked after the code, so a bare visit to "/" reports the missing code and not a state
// mismatch.
Outcome decide(const RedirectQuery& q, std::string_view expected_state) {
  if (q.error) return std::unexpected(CalendarError::oauth("Authorization denied: " + *q.error));
  if (q.state && *q.state != expected_state) return std::unexpected(CalendarError::oauth(std::string(kStateMismatch)));
  if (!q.code) return std::unexpected(CalendarError::oauth("No authorization code received"));
  if (!q.state) return std::unexpected(CalendarError::oauth(std::string(kStateMismatch)));
  return *q.code;
}

// The deadline is set when the connection is accepted and is not moved by later bytes, so sending
// slowly does not keep a connection open.
struct PendingConnection {
  std::string buffer;
  SteadyTime deadline;
};

}  // namespace

std::string base64url(std::span<const std::uint8_t> bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero, hence the extra byte. For 32 bytes that is 4 * 11 + 1 = 45; the resize
  // leaves 44 and dropping one '=' gives 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

// The challenge is hashed from the verifier's text, not from the raw random bytes, because the
// provider only gets to see the text.
PkcePair pkce_pair_from(std::span<const std::uint8_t, 32> random) {
  PkcePair p;
  p.verifier = base64url(random);
  p.challenge = pkce_challenge(p.verifier);
  return p;
}

PkcePair pkce_pair() {
  auto bytes = random_bytes<32>();
  return pkce_pair_from(bytes);
}

std::string oauth_state() {
  auto bytes = random_bytes<16>();
  return base64url(bytes);
}

// The system's choice of port is read from the listener, so the address is built before the
// listener is moved out. It has no path, which makes the browser ask for "/", the one path
// accepted as the redirect.
std::expected<LoopbackRedirect, CalendarError> bind_loopback(bool use_localhost) {
  auto listener = platform::listen_on_loopback();
  if (!listener) return std::unexpected(CalendarError::oauth("Failed to bind: " + listener.error().to_string()));
  LoopbackRedirect r;
  r.redirect_uri = fmt::format("http://{}:{}", use_localhost ? "localhost" : "127.0.0.1", (*listener)->port());
  r.listener = std::move(*listener);
  return r;
}

std::string callback_response(bool success) {
  std::string_view body = success ? kSuccessPage : kFailurePage;
  // Content-Length counts the body's bytes and has to match them, so it is taken from the page
  // itself.
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     success ? "200 OK" : "400 Bad Request", body.size(), body);
}

std::expected<std::string, CalendarError> run_authorization(std::unique_ptr<platform::LoopbackServer> listener,
                                                            std::string_view expected_state,
                                                            std::chrono::milliseconds time_limit,
                                                            const CallbackOptions& options) {
  const SteadyTime start = options.clock();
  log::get(kLogTarget)->info("OAuth callback server listening on port {}", listener->port());
  std::map<platform::LoopbackServer::ConnectionId, PendingConnection> pending;

  // Answers one complete request line; a result ends the flow.
  auto answer = [&](platform::LoopbackServer::ConnectionId id, std::string_view line) -> std::optional<Outcome> {
    std::string_view target = request_target(line);
    if (!is_redirect_path(target)) {
      listener->reply_and_close(id, callback_response(false));
      return std::nullopt;
    }
    auto query = callback_query(target);
    if (!query) {
      listener->reply_and_close(id, callback_response(false));
      return std::unexpected(CalendarError::oauth("Failed to parse callback URL: " + query.error()));
    }
    Outcome outcome = decide(read_query(*query), expected_state);
    listener->reply_and_close(id, callback_response(outcome.has_value()));
    return outcome;
  };

  for (;;) {
    SteadyTime now = options.clock();
    // Checked once per round before waiting, so a redirect that arrives during the last wait is
    // still handled.
    if (now - start > time_limit) {
      return std::unexpected(CalendarError::oauth("Authorization timed out. Please try again."));
    }
    // Connections that sent no request line in time are dropped.
    std::erase_if(pending, [&](const auto& entry) {
      if (now < entry.second.deadline) return false;
      listener->close(entry.first);
      return true;
    });
    // Sleeps until the nearest of the poll interval, the overall limit and the connections'
    // deadlines. Rounding up avoids waking just before a deadline and finding nothing to do; the
    // minimum of 1 ms covers the moment when exactly nothing is left of the limit.
    auto wait = std::min(options.poll_interval, std::chrono::ceil<milliseconds>(start + time_limit - now));
    for (const auto& [id, c] : pending) wait = std::min(wait, std::chrono::ceil<milliseconds>(c.deadline - now));
    wait = std::max(wait, milliseconds(1));

    auto activity = listener->wait(wait);
    if (!activity) {
      const auto& e = activity.error();
      return std::unexpected(
          CalendarError::oauth(e.accepting ? "Callback server error: " + e.error.to_string() : e.error.to_string()));
    }
    now = options.clock();
    // New connections are entered before the received bytes are read, so a connection that is
    // accepted and sends its line in the same round is found.
    for (auto id : activity->accepted) pending[id] = PendingConnection{{}, now + options.request_line_limit};
    for (auto& [id, bytes] : activity->received) {
      auto it = pending.find(id);
      // Bytes for a connection that was already answered or dropped, such as headers after the
      // request line, are ignored.
      if (it == pending.end()) continue;
      std::string& buffer = it->second.buffer;
      buffer += bytes;
      std::size_t lf = buffer.find('\n');
      if (lf == std::string::npos) {
        // The limit includes the newline: a line of 8192 bytes with its '\n' passes. 8192 bytes
        // without one can no longer fit, so the connection is dropped at once instead of buffering
        // more.
        if (buffer.size() >= kMaxRequestLine) {
          listener->close(id);
          pending.erase(it);
        }
        continue;
      }
      if (lf + 1 > kMaxRequestLine) {
        listener->close(id);
        pending.erase(it);
        continue;
      }
      // The line is copied out first because erasing the entry destroys the buffer.
      std::string line = buffer.substr(0, lf + 1);
      pending.erase(it);
      if (auto outcome = answer(id, line)) return std::move(*outcome);
    }
    // Closed connections are removed last, so a line that arrived together with the close is still
    // read.
    for (auto id : activity->closed) pending.erase(id);
  }
}

std::expected<std::string, CalendarError> run_authorization(std::unique_ptr<platform::LoopbackServer> listener,
                                                            std::string_view expected_state,
                                                            std::uint64_t time_limit_secs) {
  // Beyond what a clock can add to a time point, the limit is as good as none.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  // The cap of 3,153,600,000 seconds also keeps the cast to a signed number in range. In
  // nanoseconds it is about 3.2e18, below the 9.2e18 that 64 bits can hold.
  auto secs = std::chrono::seconds(static_cast<std::int64_t>(std::min(time_limit_secs, kLongest)));
  return run_authorization(std::move(listener), expected_state, std::chrono::duration_cast<milliseconds>(secs));
}

std::expected<AuthorizationGrant, CalendarError> sign_in_in_browser(bool use_localhost,
                                                                    const AuthorizationUrl& authorization_url,
                                                                    const UrlOpener& open_url,
                                                                    std::chrono::milliseconds time_limit,
                                                                    const CallbackOptions& options) {
  AuthorizationGrant grant;
  grant.pkce = pkce_pair();
  const std::string state = oauth_state();
  auto bound = bind_loopback(use_localhost);
  if (!bound) return std::unexpected(bound.error());
  // Kept in the grant because the code exchange must name the same address, port included.
  grant.redirect_uri = bound->redirect_uri;
  if (auto opened = open_url(authorization_url(grant.pkce, state, grant.redirect_uri)); !opened) {
    log::get(kLogTarget)->warn("Could not open the sign-in page in the browser: {}", opened.error());
  }
  auto code = run_authorization(std::move(bound->listener), state, time_limit, options);
  if (!code) return std::unexpected(code.error());
  grant.code = std::move(*code);
  return grant;
}

}  // namespace kivo::calendar
