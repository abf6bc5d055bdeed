#pragma once
// Google's and Microsoft's calendar services on the loopback interface for tests, speaking
// their real protocol: the token endpoints, Google's user info and events list, Graph's "/me"
// and calendar view. Each route answers its queued replies first, then its standing reply; every
// request is kept with its path, query, headers and form.
//
// TestBrowser plays the user's browser: handed the consent address, it reads `redirect_uri` and
// `state` from it and requests the redirect with a code, as a browser does after consent.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "calendar/oauth.h"
#include "calendar/settings.h"

namespace httplib {
class Server;
}

namespace kivo::testing {

class FakeCalendarProvider {
 public:
  enum class Route { GoogleToken, GoogleUserInfo, GoogleEvents, MicrosoftToken, MicrosoftMe, MicrosoftView };

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  struct Received {
    Route route;
    std::string method;
    std::string path;
    std::string query;  // the raw query text, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> form;  // decoded, in order
    std::string header(std::string_view name) const;
    std::string form_value(std::string_view name) const;
    std::vector<std::string> form_names() const;
  };

  FakeCalendarProvider();  // listening on 127.0.0.1 at a free port
  ~FakeCalendarProvider();
  FakeCalendarProvider(const FakeCalendarProvider&) = delete;
  FakeCalendarProvider& operator=(const FakeCalendarProvider&) = delete;

  std::string base_url() const;
  // Settings with every base on this server, a client id and a client secret.
  calendar::CalendarSettings settings() const;
  static constexpr std::string_view kClientSecret = "GOCSPX-fake-client-secret-0123456789";

  void set(Route route, Reply reply);
  void queue(Route route, Reply reply);

  // Standing replies: tokens, user info "user@example.com", "/me" "person@contoso.example", and
  // empty event lists.
  static Reply token(std::string_view access, std::optional<std::string_view> refresh = "1//refresh",
                     std::string_view expires_in = "3599");
  static Reply json(int status, std::string body);

  std::vector<Received> received() const;
  std::vector<Received> received(Route route) const;

 private:
  void handle(Route route, const void* request, void* response);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<Route, Reply> standing_;
  std::map<Route, std::deque<Reply>> queued_;
  std::vector<Received> received_;
};

class TestBrowser {
 public:
  enum class Answer { Code, Denied, WrongState, Nothing };
  TestBrowser() = default;
  ~TestBrowser();
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  void answer(Answer a, std::string code = "4/auth-code");
  // The opener to hand the client: it remembers the address and requests the redirect from a
  // thread of its own (the sign-in waits for it only after opening the page).
  calendar::UrlOpener opener();
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  Answer answer_ = Answer::Code;
  std::string code_ = "4/auth-code";
  std::vector<std::string> opened_;
  std::vector<std::thread> threads_;
};

// The value of a query parameter of an address, percent-decoded; nothing when absent.
std::optional<std::string> query_value(std::string_view url, std::string_view name);

}  // namespace kivo::testing
