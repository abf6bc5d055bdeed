#pragma once
// The application's one HTTP client: a request out; the status, headers and body back. Every
// request carries its own time limits, and a caller that keeps a network log learns through a
// hook whether a reply came. Later clients (downloads, update check, calendars) build on this one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // The whole exchange, connecting included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Connecting alone; zero leaves it to `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  // Called once when the exchange ends: with the status when a reply's head arrived, with none
  // when no reply came. The caller decides what goes into its network log.
  std::function<void(std::optional<std::uint16_t> status)> on_done;
};

struct Error {
  enum class Kind { TimedOut, Connect, Other };
  Kind kind = Kind::Other;
  std::string message;  // the transport's own wording

  const std::string& to_string() const { return message; }
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;
  // The head arrived but the body did not come whole (time limit, connection lost): `body`
  // holds what came.
  std::optional<Error> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // The first header of this name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body as UTF-8 text, decoded from the character set the Content-Type names.
  std::string text() const;
};

class Client {
 public:
  Client();
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Blocks until the reply is read whole, a limit runs out or the transport fails. A failure
  // before the reply's head is an Error; one after it is the response's `body_error`. Requests
  // on one client run one after another; clients are independent.
  std::expected<Response, Error> send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code; "<unknown status code>" for a code without one.
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace kivo::http
