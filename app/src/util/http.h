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
  // The exchange fails as timed out when no byte arrives for this long, connecting included, however
  // long the whole may take (a large download); zero means no such limit.
  std::chrono::milliseconds idle_timeout{0};
  // The clock the idle limit is measured on; empty: the steady clock. Tests move one by hand.
  std::function<std::chrono::steady_clock::time_point()> idle_clock;
  // Follows redirects to the final reply (a file host sends its files from another server).
  bool follow_redirects = false;
  // Certificate authorities to trust in place of the system's (a PEM file); empty: the system's.
  std::string ca_file;
  // Called once when the exchange ends: with the status when a reply's head arrived, with none
  // when no reply came. The caller decides what goes into its network log.
  std::function<void(std::optional<std::uint16_t> status)> on_done;
};

struct Error {
  // Stopped: a stream handler ended the exchange.
  enum class Kind { TimedOut, Connect, Stopped, Other };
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

// What a streamed exchange hands its caller while the reply arrives.
struct StreamHandler {
  // Once, when the final reply's head is known (after any redirect), before any of its body: the
  // status and headers, the body empty. Returning false ends the exchange there.
  std::function<bool(const Response& head)> on_head;
  // Each piece of the body as the network delivers it. Returning false ends the exchange.
  std::function<bool(std::string_view piece)> on_body;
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

  // As `send`, but the body goes to the handler piece by piece and never into the response, so a
  // reply of any size costs no memory. A handler that ends the exchange leaves the response with a
  // `body_error` of kind Stopped; a body cut short (fewer bytes than its Content-Length, a chunked
  // body without its last chunk) leaves one of the transport's kind.
  std::expected<Response, Error> stream(const Request& request, const StreamHandler& handler);

 private:
  std::expected<Response, Error> exchange(const Request& request, const StreamHandler* handler);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code; "<unknown status code>" for a code without one.
std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace kivo::http
