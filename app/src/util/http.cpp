/*
 * Carries out HTTP exchanges over one libcurl handle per client, with buffered and streamed
 * requests sharing the same path. While curl runs, its callbacks collect headers and body in an
 * Exchange on the caller's stack, or pass the body on to a stream handler. A failure before a
 * complete head becomes an Error; a later one is recorded as body_error in a Response that still
 * has its status and headers. Each exchange holds the client's mutex from start to end, so
 * requests on one client run one after another.
 */
#include "util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "util/text.h"

namespace kivo::http {

namespace {

// Folds only ASCII letters, whatever the locale; texts of different length are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are cut too, since curl hands over header lines with their CR and LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, without quotes; empty when it names none.
std::string_view charset_of(std::string_view content_type) {
  // For 'text/html; Charset="UTF-8"' the first turn takes the parameter after the semicolon,
  // matches its name without regard to case and returns UTF-8.
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_blanks(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_blanks(param.substr(0, eq)), "charset")) {
      std::string_view value = trim_blanks(param.substr(eq + 1));
      // The length test keeps a single quote character from counting as an opening and a closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    // The position found is relative to the text after the current semicolon, hence the added at +
    // 1.
    at = next == std::string_view::npos ? next : at + 1 + next;
  }
  return {};
}

// curl's global set-up must run once before handles are used; clients made at the same moment wait
// here until it is finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  CURL* curl = nullptr;
  Response response;
  // Set once a head with a status of 200 or more has ended. It decides whether a later failure is
  // an Error or a body_error.
  bool head_done = false;
  // Streamed exchanges only.
  const StreamHandler* handler = nullptr;
  bool head_delivered = false;
  // The handler refused the head or a piece, which tells its own stop from a transport failure.
  bool stopped = false;
  // Must stay declared before last_byte, whose initial value calls it.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
  std::chrono::steady_clock::time_point last_byte = now();
};

// The head goes to the handler once, when the first body byte or the end shows it was the final
// one: a redirect's head is followed by another head, not by a body.
bool deliver_head(Exchange& x) {
  // Later pieces get the first answer again without calling the handler.
  if (x.head_delivered) return !x.stopped;
  x.head_delivered = true;
  long code = 0;
  curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &code);
  x.response.status = static_cast<std::uint16_t>(code);
  // A handler without on_head accepts every reply.
  if (x.handler->on_head && !x.handler->on_head(x.response)) x.stopped = true;
  return !x.stopped;
}

// curl calls this once for each header line and takes any return other than the full size as a
// failure.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Header lines count as activity too, so they restart the idle limit.
  x->last_byte = x->now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new head: the one before was an interim reply (100 Continue) or a redirect.
    x->response.headers.clear();
    return n;
  }
  std::string_view bare = trim_blanks(line);
  // The blank line ends a head. Interim 1xx replies are passed over because the real head is still
  // to come.
  if (bare.empty()) {
    long code = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      x->response.status = static_cast<std::uint16_t>(code);
      x->head_done = true;
    }
    return n;
  }
  // Splits at the first colon, so "Host: a:80" keeps "a:80" as its value. A line without a colon
  // is ignored.
  std::size_t colon = bare.find(':');
  if (colon != std::string_view::npos) {
    x->response.headers.push_back(
        Header{std::string(trim_blanks(bare.substr(0, colon))), std::string(trim_blanks(bare.substr(colon + 1)))});
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  x->last_byte = x->now();
  // Without a handler the whole body is gathered in memory.
  if (!x->handler) {
    x->response.body.append(data, n);
    return n;
  }
  // The handler sees the head before the first piece; if it refuses, none of the body reaches it.
  if (!deliver_head(*x)) return 0;
  if (x->handler->on_body && !x->handler->on_body(std::string_view(data, n))) {
    x->stopped = true;
    return 0;  // curl ends the transfer with a write error
  }
  return n;
}

using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

// curl_easy_perform looks at its clock about once a second; waiting for sockets ourselves lets a
// pause without bytes end on time, to the millisecond.
CURLcode perform_with_idle_limit(CURL* curl, Exchange& x, std::chrono::milliseconds idle, char* detail) {
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // Starts the limit anew, so the time spent connecting counts as quiet time.
  x.last_byte = x.now();
  CURLcode result = CURLE_OK;
  bool timed_out = false;
  for (;;) {
    int running = 0;
    // Does what can be done without waiting; the callbacks run inside this call and move last_byte
    // forward.
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // The transfer's own result comes only through this queue; the return value of
      // curl_multi_perform speaks for the multi handle alone.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) result = msg->data.result;
      }
      break;
    }
    const auto quiet = x.now() - x.last_byte;
    if (quiet >= idle) {
      timed_out = true;
      break;
    }
    // Rounded up so the loop does not wake just short of the limit and spin on a zero wait: with
    // 60 s allowed and 59,400.3 ms quiet, it waits 600 ms. Socket activity ends the wait sooner.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(idle - quiet);
    // The cap makes the loop look at the clock at least once a second, which matters when the
    // caller's clock does not run with real time.
    wait = std::min(wait, std::chrono::milliseconds(1000));
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  // The easy handle belongs to the client and is used again, so it is detached before the multi
  // handle is destroyed.
  curl_multi_remove_handle(multi.get(), curl);
  if (timed_out) {
    auto ms = idle.count();
    std::string text = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    // Goes into the same buffer as curl's own messages, so transport_error() appends it to the
    // general text.
    std::snprintf(detail, CURL_ERROR_SIZE, "no data arrived for %s", text.c_str());
    return CURLE_OPERATION_TIMEDOUT;
  }
  return result;
}

// TimedOut covers curl's own time limits as well as the idle limit. Failures to resolve or connect
// become Connect, and the remaining codes, TLS ones included, become Other.
Error transport_error(CURLcode code, const char* detail) {
  Error e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = Error::Kind::TimedOut;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = Error::Kind::Connect;
      break;
    default:
      e.kind = Error::Kind::Other;
      break;
  }
  e.message = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string_view d = trim_blanks(detail);
    // The detail is added only when it says more than the general text.
    if (d != e.message) e.message += ": " + std::string(d);
  }
  return e;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

// The first match wins when a name is repeated. The view points into this response and lasts only
// while its headers are unchanged; an empty value is still a found one.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string Response::text() const {
  // Without a Content-Type or a charset in it, the decoder is given an empty charset name.
  return text::decode_to_utf8(body, charset_of(header("Content-Type").value_or("")));
}

struct Client::Impl {
  // A curl handle may serve only one thread at a time.
  std::mutex mutex;
  CurlHandle curl{nullptr, &curl_easy_cleanup};
};

Client::Client() : impl_(std::make_unique<Impl>()) {
  global_init();
  // May yield null; exchange() tests for that and reports it, since nothing is returned here.
  impl_->curl.reset(curl_easy_init());
}
// Defaulted here, where Impl is complete, as the owning pointer needs for destroying it.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// A null handler means the body is collected in the response.
std::expected<Response, Error> Client::send(const Request& request) { return exchange(request, nullptr); }

std::expected<Response, Error> Client::stream(const Request& request, const StreamHandler& handler) {
  return exchange(request, &handler);
}

std::expected<Response, Error> Client::exchange(const Request& request, const StreamHandler* handler) {
  // Every way out of the exchange calls this once, with no status when no head was received.
  auto finish = [&](std::optional<std::uint16_t> status) {
    if (request.on_done) request.on_done(status);
  };
  // Held while the handler and on_done run, so neither may use this same client: it would wait for
  // itself.
  std::lock_guard guard(impl_->mutex);
  CURL* curl = impl_->curl.get();
  if (!curl) {
    finish(std::nullopt);
    return std::unexpected(Error{Error::Kind::Other, "the HTTP client could not be set up"});
  }
  // Reset keeps the connection cache, so a client talking to one server reuses its connection.
  curl_easy_reset(curl);

  Exchange x;
  x.curl = curl;
  x.handler = handler;
  if (request.idle_clock) x.now = request.idle_clock;
  // curl writes its message here during the transfer, so the buffer has to live as long as that.
  char detail[CURL_ERROR_SIZE] = {};
  // No "Expect: 100-continue" pause before larger bodies.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& h : request.headers) {
    // "Name;" is curl's form for a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // A failed append returns null and leaves the old list intact, so the pointer moves on only
    // after success.
    if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
  // curl keeps only a pointer to the list, which must therefore last until the transfer is over.
  HeaderList headers(list, &curl_slist_free_all);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which would be unsound in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only the addresses the application names: no proxy from the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  // The option call is variadic and reads a long, so the cast is required. A value of 0 sets no
  // overall limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.follow_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // A redirect may not lead from https to plain http or to another scheme.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, request.url.starts_with("https:") ? "https" : "http,https");
  }
  // A GET that carries a body takes the last branch, which sends the body and keeps the method's
  // name.
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells curl that no body follows; naming the method alone would leave it waiting for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // The explicit size lets the body contain zero bytes. curl does not copy the data, so the
    // request must stay alive during the exchange.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // Setting a body turns the request into a POST; this puts the caller's method name back.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // An idle limit of zero or less means none, and curl's own blocking call is enough.
  CURLcode code = request.idle_timeout.count() > 0 ? perform_with_idle_limit(curl, x, request.idle_timeout, detail)
                                                   : curl_easy_perform(curl);
  if (code != CURLE_OK && !x.head_done) {
    finish(std::nullopt);
    return std::unexpected(transport_error(code, detail));
  }
  if (!x.head_done) {
    // A reply without a final head (an HTTP/0.9 answer, say) still carries a code.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    x.response.status = static_cast<std::uint16_t>(status);
  }
  // After a failed transfer without a body byte the handler never sees the head; the caller learns
  // the status from the returned response.
  if (handler && code == CURLE_OK) deliver_head(x);  // a reply without a body
  // Tested first, because curl reports a refused piece as a write error of its own, which would
  // hide the real cause.
  if (x.stopped) {
    x.response.body_error = Error{Error::Kind::Stopped, "the receiver ended the transfer"};
  } else if (code != CURLE_OK) {
    x.response.body_error = transport_error(code, detail);
  }
  finish(x.response.status);
  // A member of a local object is not moved by a plain return, so the move avoids copying the
  // body.
  return std::move(x.response);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Unlisted codes, 299 say, still give a printable text.
    default:
      return "<unknown status code>";
  }
}

// 404 gives "404 Not Found". A 16-bit status has at most five digits, so the buffer is always
// large enough.
std::string status_text(std::uint16_t status) {
  char digits[8] = {};
  auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  std::string out(digits, end);
  out += ' ';
  out += reason_phrase(status);
  return out;
}

}  // namespace kivo::http
