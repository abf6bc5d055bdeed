/*
 * Serves canned calendar replies over real HTTP on the loopback interface and plays the browser's
 * part in a sign-in. A request on a known route is recorded, then answered from that route's queue
 * or its standing reply; one mutex guards all of this, because handlers run on the server's
 * threads while tests set replies and read records. The browser half takes the redirect address
 * and state out of the consent address and calls the redirect from a separate thread. Both halves
 * share the query parsing, and both join their threads when destroyed.
 */
#include "fakes/fake_calendar_provider.h"

#include <httplib.h>

#include <chrono>

namespace kivo::testing {

namespace {

// Gives -1 for anything but a hex digit, which decode uses to recognise a malformed escape.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. A '%' without
// two hex digits after it is kept as it stands, so "%4" stays "%4".
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Skips the two digits; the loop's own step skips the '%'.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded '&' or '=' stays inside its value. "a=1&&b" gives ("a",
// "1") and ("b", ""): the empty piece is dropped and a name without '=' gets an empty value. Order
// and duplicates are kept.
std::vector<std::pair<std::string, std::string>> pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    // The first '=' separates, so "a=b=c" has the value "b=c".
    auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace

std::string FakeCalendarProvider::Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Header names compare without regard to case. The sizes must be compared first, because this
    // form of std::equal reads as many characters from name as n has.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  // An absent header and an empty one look the same to the caller.
  return {};
}

// Names match exactly here, unlike header names, and the first of several equal names wins.
std::string FakeCalendarProvider::Received::form_value(std::string_view name) const {
  for (const auto& [n, v] : form) {
    if (n == name) return v;
  }
  return {};
}

std::vector<std::string> FakeCalendarProvider::Received::form_names() const {
  std::vector<std::string> out;
  for (const auto& f : form) out.push_back(f.first);
  return out;
}

// Replies and routes are set up before the server thread starts, which is why standing_ can be
// filled here without the lock.
FakeCalendarProvider::FakeCalendarProvider() : server_(std::make_unique<httplib::Server>()) {
  standing_[Route::GoogleToken] = token("ya29.google-access");
  standing_[Route::GoogleUserInfo] = json(200, R"({"id":"1","email":"user@example.com","verified_email":true})");
  standing_[Route::GoogleEvents] = json(200, R"({"kind":"calendar#events","items":[]})");
  standing_[Route::MicrosoftToken] = token("eyJ.microsoft-access");
  standing_[Route::MicrosoftMe] =
      json(200, R"({"mail":"person@contoso.example","userPrincipalName":"person@contoso.example"})");
  standing_[Route::MicrosoftView] = json(200, R"({"value":[]})");

  auto on = [this](Route route) {
    return [this, route](const httplib::Request& req, httplib::Response& res) { handle(route, &req, &res); };
  };
  server_->Post("/token", on(Route::GoogleToken));
  server_->Get("/oauth2/v2/userinfo", on(Route::GoogleUserInfo));
  server_->Get("/calendar/v3/calendars/primary/events", on(Route::GoogleEvents));
  server_->Post("/common/oauth2/v2.0/token", on(Route::MicrosoftToken));
  server_->Get("/v1.0/me", on(Route::MicrosoftMe));
  server_->Get("/v1.0/me/calendarview", on(Route::MicrosoftView));
  // Binding happens on this thread so that port_ is known when the constructor returns; the accept
  // loop blocks and gets a thread of its own.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits in 1 ms steps, 5000 at most, until the server reports that it is running.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCalendarProvider::~FakeCalendarProvider() {
  // Stopping ends the blocking listen call, so the join can return. The join must come before the
  // members go, since handlers use the mutex and the maps.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeCalendarProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

calendar::CalendarSettings FakeCalendarProvider::settings() const {
  calendar::CalendarSettings s;
  s.google_client_id = "123456789012-fakeclientid0123456789abcdefghij.apps.googleusercontent.com";
  s.google_client_secret = calendar::Secret(std::string(kClientSecret));
  s.microsoft_client_id = "00000000-1111-2222-3333-444444444444";
  // All the service addresses lead to one server, so the paths must tell the services apart:
  // "/token" is Google's and "/common/oauth2/v2.0/token" Microsoft's.
  s.google_accounts_base = base_url();
  s.google_token_base = base_url();
  s.google_api_base = base_url();
  s.microsoft_login_base = base_url();
  s.microsoft_graph_base = base_url();
  s.zoom_domain = "zoom.us";
  s.teams_domain = "teams.microsoft.com";
  s.teams_personal_domain = "teams.live.com";
  s.google_meet_domain = "meet.google.com";
  s.webex_domain = "webex.com";
  return s;
}

void FakeCalendarProvider::set(Route route, Reply reply) {
  std::lock_guard g(mutex_);
  standing_[route] = std::move(reply);
}

void FakeCalendarProvider::queue(Route route, Reply reply) {
  std::lock_guard g(mutex_);
  queued_[route].push_back(std::move(reply));
}

FakeCalendarProvider::Reply FakeCalendarProvider::token(std::string_view access,
                                                        std::optional<std::string_view> refresh,
                                                        std::string_view expires_in) {
  std::string body = R"({"access_token":")" + std::string(access) + R"(","token_type":"Bearer")";
  // The lifetime is inserted without quotes, so a test can pass any JSON value, such as a quoted
  // number; an empty text leaves the key out.
  if (!expires_in.empty()) body += R"(,"expires_in":)" + std::string(expires_in);
  // Passing std::nullopt gives a reply without a refresh token.
  if (refresh) body += R"(,"refresh_token":")" + std::string(*refresh) + "\"";
  return json(200, body + "}");
}

FakeCalendarProvider::Reply FakeCalendarProvider::json(int status, std::string body) {
  return Reply{status, std::move(body), "application/json"};
}

std::vector<FakeCalendarProvider::Received> FakeCalendarProvider::received() const {
  std::lock_guard g(mutex_);
  return received_;
}

std::vector<FakeCalendarProvider::Received> FakeCalendarProvider::received(Route route) const {
  std::vector<Received> out;
  // Works on the copy returned by the other overload, so its elements can be moved out. Taking the
  // mutex here as well would deadlock, because that overload locks it and std::mutex is not
  // recursive.
  for (auto& r : received()) {
    if (r.route == route) out.push_back(std::move(r));
  }
  return out;
}

// The request and response come as void pointers so that the header can do with a forward
// declaration of the server and needn't include httplib.
void FakeCalendarProvider::handle(Route route, const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  Received r;
  r.route = route;
  r.method = req.method;
  r.path = req.path;
  // The query is cut from the raw target, so tests see its escapes just as they were sent.
  auto q = req.target.find('?');
  r.query = q == std::string::npos ? std::string{} : req.target.substr(q + 1);
  for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
  r.body = req.body;
  // Compares the start of the header, which also accepts a charset parameter after the media type.
  if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded")) r.form = pairs(req.body);
  Reply reply;
  {
    std::lock_guard g(mutex_);
    // Recorded before the reply is sent, so a client that has its answer will find the request in
    // received().
    received_.push_back(std::move(r));
    auto& q2 = queued_[route];
    if (!q2.empty()) {
      // A queued reply is used up by one request, while the standing reply below is copied and
      // stays for the next.
      reply = std::move(q2.front());
      q2.pop_front();
    } else {
      reply = standing_[route];
    }
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

std::optional<std::string> query_value(std::string_view url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // Returns the first match, already decoded by pairs.
  for (auto& [n, v] : pairs(url.substr(q + 1))) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TestBrowser::~TestBrowser() {
  // Destroying a joinable std::thread ends the program, so each redirect request is waited for
  // here.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TestBrowser::answer(Answer a, std::string code) {
  std::lock_guard g(mutex_);
  answer_ = a;
  code_ = std::move(code);
}

calendar::UrlOpener TestBrowser::opener() {
  // The opener keeps a pointer to this browser, which must therefore outlive every use of it.
  return [this](std::string_view url) -> std::expected<void, std::string> {
    std::lock_guard g(mutex_);
    opened_.emplace_back(url);
    // The address is remembered and the opening reported as a success, but no redirect follows, as
    // when the user leaves the page open.
    if (answer_ == Answer::Nothing) return {};
    auto redirect = query_value(url, "redirect_uri").value_or("");
    auto state = query_value(url, "state").value_or("");
    // Browsers try both loopback families; the listener is on 127.0.0.1.
    if (auto at = redirect.find("localhost"); at != std::string::npos) redirect.replace(at, 9, "127.0.0.1");
    std::string target = "/?";
    switch (answer_) {
      case Answer::Code:
        // For the state "abc" and the default code this requests
        // "/?state=abc&code=4/auth-code&scope=openid".
        target += "state=" + state + "&code=" + code_ + "&scope=openid";
        break;
      case Answer::Denied:
        target += "error=access_denied&state=" + state;
        break;
      case Answer::WrongState:
        // Sends a usable code with a state that can't match, so the state is the one thing wrong
        // with the redirect.
        target += "state=not-" + state + "&code=" + code_;
        break;
      case Answer::Nothing:
        break;
    }
    // Captures copies, because redirect and target are gone once the opener returns, which may be
    // before the request is made.
    threads_.emplace_back([redirect, target] {
      httplib::Client client(redirect);
      client.set_read_timeout(std::chrono::seconds(10));
      (void)client.Get(target);
    });
    return {};
  };
}

std::vector<std::string> TestBrowser::opened() const {
  std::lock_guard g(mutex_);
  return opened_;
}

}  // namespace kivo::testing
