#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/media_paths.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::shell::media"); }

// A request head, its blank line included, is at most this long.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxMethod = 16;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string random_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Read and sent in blocks rather than with sendfile(), which has no MSG_NOSIGNAL: a player that
// drops a connection mid-answer (every seek does) must not end the program through SIGPIPE.
bool send_file_range(int sock, int file, std::uint64_t first, std::uint64_t count) {
  std::vector<char> block(256 * 1024);
  auto offset = static_cast<off_t>(first);
  while (count > 0) {
    ssize_t n = ::pread(file, block.data(), std::min<std::uint64_t>(count, block.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!send_all(sock, std::string_view(block.data(), static_cast<std::size_t>(n)))) return false;
    offset += n;
    count -= static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return std::string_view(v);
    }
    return std::nullopt;
  }
};

std::optional<Request> parse_head(std::string_view head) {
  Request r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (!r.version.starts_with("HTTP/1.")) return std::nullopt;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    if (h.empty()) continue;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(lower(h.substr(0, colon)), std::string(value));
  }
  return r;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

}  // namespace

struct MediaServer::Impl {
  using Clock = std::chrono::steady_clock;

  std::function<std::optional<fs::path>()> storage_root;
  MediaServerOptions options;
  std::string token;
  std::string target_prefix;  // "/<token>/": what every request target starts with
  std::uint16_t port = 0;
  Fd listener;
  Fd wake_read, wake_write;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> workers;

  // A connection that holds no slot: reading a request head, or idle between requests. Only the
  // acceptor touches these.
  struct Waiting {
    Fd fd;
    std::string buffer;
    Clock::time_point accepted;
    Clock::time_point deadline;
    bool idle = false;  // kept alive after an answer, no byte of the next head yet
  };
  std::vector<Waiting> waiting;

  // A whole head with the right token, waiting for (or held by) a worker.
  struct Ready {
    Fd fd;
    std::string buffer;  // the head, its blank line, and whatever followed it
    std::size_t head_end = 0;
  };
  std::mutex mutex;
  std::condition_variable ready_cv;
  std::deque<Ready> ready;
  std::vector<Waiting> returned;  // kept-alive connections handed back by workers
  std::vector<int> answering;     // sockets a worker is answering, for shutdown at stop

  void wake() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_write.fd, &b, 1);
  }

  // Whether the bytes received so far can still begin a request for this server: a method, one
  // space, and a target starting with the token. Checked on every read, so a connection without
  // the token is closed at its first wrong byte instead of being given time.
  bool may_carry_token(std::string_view buffer) const {
    auto space = buffer.find(' ');
    if (space == std::string_view::npos) return buffer.size() <= kMaxMethod;
    if (space == 0 || space > kMaxMethod) return false;
    auto target = buffer.substr(space + 1);
    auto n = std::min(target.size(), target_prefix.size());
    return target.substr(0, n) == std::string_view(target_prefix).substr(0, n);
  }

  static void refuse(Fd fd, int status) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                       "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    ::send(fd.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd.fd, SHUT_RDWR);
  }

  enum class Verdict { Wait, Ready, Close };

  // Looks at what a waiting connection has sent so far.
  Verdict judge(Waiting& w) {
    if (w.buffer.empty()) return Verdict::Wait;
    if (w.idle) {
      w.idle = false;
      w.deadline = Clock::now() + std::chrono::milliseconds(options.head_timeout_ms);
    }
    if (!may_carry_token(w.buffer)) {
      logger()->debug("Media request without this run's token refused");
      refuse(std::move(w.fd), 404);
      return Verdict::Close;
    }
    auto end = w.buffer.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= kMaxHead) return Verdict::Ready;
    if (w.buffer.size() >= kMaxHead) {
      refuse(std::move(w.fd), 431);
      return Verdict::Close;
    }
    return Verdict::Wait;
  }

  void make_ready(Waiting&& w) {
    auto end = w.buffer.find("\r\n\r\n");
    {
      std::lock_guard g(mutex);
      ready.push_back(Ready{std::move(w.fd), std::move(w.buffer), end});
    }
    ready_cv.notify_one();
  }

  // Reads what is there without waiting; false when the peer has finished sending or is gone.
  static bool read_available(Waiting& w) {
    char chunk[4096];
    for (;;) {
      // Never more than one byte past the head limit is kept, so a long head is refused early.
      std::size_t room = kMaxHead + 1 > w.buffer.size() ? kMaxHead + 1 - w.buffer.size() : 0;
      if (room == 0) return true;
      ssize_t n = ::recv(w.fd.fd, chunk, std::min(room, sizeof chunk), 0);
      if (n > 0) {
        w.buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  void admit(int client) {
    if (waiting.size() >= options.max_waiting) {
      // The longest-waiting connection makes room: a crowd of silent connections cannot keep
      // the app's next request out.
      auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                     [](const Waiting& a, const Waiting& b) { return a.accepted < b.accepted; });
      waiting.erase(oldest);
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto now = Clock::now();
    waiting.push_back(Waiting{Fd(client), {}, now, now + std::chrono::milliseconds(options.head_timeout_ms), false});
  }

  void accept_loop() {
    std::vector<pollfd> fds;
    while (!stopping) {
      {
        std::lock_guard g(mutex);
        for (auto& r : returned) waiting.push_back(std::move(r));
        returned.clear();
      }
      // Kept-alive connections may already hold their next head.
      for (std::size_t i = 0; i < waiting.size();) {
        auto v = waiting[i].buffer.empty() ? Verdict::Wait : judge(waiting[i]);
        if (v == Verdict::Wait) {
          ++i;
          continue;
        }
        if (v == Verdict::Ready) make_ready(std::move(waiting[i]));
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }

      auto now = Clock::now();
      int timeout = -1;
      for (const auto& w : waiting) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
        left = std::max<long long>(left, 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      fds.assign({{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}});
      for (const auto& w : waiting) fds.push_back({w.fd.fd, POLLIN, 0});
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (stopping) return;
      if (r < 0) {
        if (errno == EINTR) continue;
        logger()->error("Media server poll failed: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_read.fd, drain, sizeof drain) > 0) {
        }
      }
      now = Clock::now();
      // Waiting connections first: the indices of `fds` follow `waiting` as it was polled.
      std::vector<Waiting> kept;
      kept.reserve(waiting.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto& w = waiting[i];
        if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
          const bool open = read_available(w);
          auto v = judge(w);
          if (v == Verdict::Ready) {
            make_ready(std::move(w));
            continue;
          }
          if (v == Verdict::Close || !open) continue;
        }
        if (now >= w.deadline) continue;  // too slow, or idle too long: closed
        kept.push_back(std::move(w));
      }
      waiting = std::move(kept);
      if (fds[0].revents & POLLIN) {
        for (;;) {
          int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (client < 0) break;
          admit(client);
        }
      }
    }
  }

  void work() {
    for (;;) {
      Ready job;
      {
        std::unique_lock lock(mutex);
        ready_cv.wait(lock, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        job = std::move(ready.front());
        ready.pop_front();
        answering.push_back(job.fd.fd);
      }
      bool keep = false;
      try {
        keep = serve(job);
      } catch (const std::exception& e) {
        logger()->error("Media connection failed: {}", e.what());
      }
      std::lock_guard g(mutex);
      std::erase(answering, job.fd.fd);
      if (keep && !stopping) {
        job.buffer.erase(0, job.head_end + 4);
        auto now = Clock::now();
        returned.push_back(Waiting{std::move(job.fd), std::move(job.buffer), now,
                                   now + std::chrono::milliseconds(options.io_timeout_ms), true});
        wake();
      } else if (job.fd.fd >= 0) {
        // Said to close (or failed): the client sees the end of the answer at once.
        ::shutdown(job.fd.fd, SHUT_RDWR);
      }
    }
  }

  // Answers one request; whether the connection stays open for another.
  bool serve(Ready& job) {
    const int fd = job.fd.fd;
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{options.io_timeout_ms / 1000, (options.io_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto request = parse_head(std::string_view(job.buffer).substr(0, job.head_end));
    if (!request) {
      respond_simple(fd, 400, false);
      return false;
    }
    // Requests of this server carry no body; one that says otherwise ends the connection.
    if (auto cl = request->header("content-length"); cl && *cl != "0") {
      respond_simple(fd, 400, false);
      return false;
    }
    if (request->header("transfer-encoding")) {
      respond_simple(fd, 400, false);
      return false;
    }
    bool keep_alive = request->version == "HTTP/1.1";
    if (auto conn = request->header("connection")) {
      auto c = lower(*conn);
      if (c.find("keep-alive") != std::string::npos) keep_alive = true;
      if (c.find("close") != std::string::npos) keep_alive = false;
    }
    bool ok = answer(fd, *request, keep_alive);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return ok && keep_alive;
  }

  bool respond_simple(int fd, int status, bool keep_alive, std::string_view extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                       "\r\nContent-Length: 0\r\nCache-Control: no-store\r\n" + std::string(extra) +
                       "Connection: " + (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
    return send_all(fd, head);
  }

  bool answer(int fd, const Request& req, bool keep_alive) {
    const bool head_only = req.method == "HEAD";
    if (req.method != "GET" && !head_only) return respond_simple(fd, 405, keep_alive, "Allow: GET, HEAD\r\n");
    auto root = storage_root ? storage_root() : std::nullopt;
    if (!root) return respond_simple(fd, 404, keep_alive);
    auto file = resolve_media_target(req.target, token, *root);
    if (!file) {
      logger()->debug("Media request refused");
      return respond_simple(fd, 404, keep_alive);
    }
    // Opened without following a last link and without waiting on a FIFO; what was opened is
    // checked again, so a file swapped since the check is not served.
    Fd in(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return respond_simple(fd, 404, keep_alive);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto range = parse_range(req.header("range"), size);
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
      return respond_simple(fd, 416, keep_alive, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    }
    const bool partial = range.kind == RangeAnswer::Kind::Partial;
    const std::uint64_t first = partial ? range.first : 0;
    const std::uint64_t count = partial ? range.last - range.first + 1 : size;
    std::string head = "HTTP/1.1 " + std::string(partial ? "206 Partial Content" : "200 OK") +
                       "\r\nContent-Type: " + media_content_type(*file) +
                       "\r\nContent-Length: " + std::to_string(count) + "\r\nAccept-Ranges: bytes\r\n";
    if (partial) {
      head += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
              std::to_string(size) + "\r\n";
    }
    head += "Cache-Control: no-store\r\nConnection: ";
    head += keep_alive ? "keep-alive" : "close";
    head += "\r\n\r\n";
    if (!send_all(fd, head)) return false;
    if (head_only || count == 0) return true;
    return send_file_range(fd, in.fd, first, count);
  }

  void stop() {
    {
      std::lock_guard g(mutex);
      stopping = true;
    }
    if (wake_write.fd >= 0) wake();
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard g(mutex);
      for (int fd : answering) ::shutdown(fd, SHUT_RDWR);
    }
    ready_cv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
    waiting.clear();
    ready.clear();
    returned.clear();
  }
};

MediaServer::MediaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaServer::~MediaServer() { impl_->stop(); }

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(
    std::function<std::optional<fs::path>()> storage_root, MediaServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->storage_root = std::move(storage_root);
  impl->options = options;
  try {
    impl->token = random_token();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (impl->listener.fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int yes = 1;
  ::setsockopt(impl->listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.fd, 64) != 0) {
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  impl->wake_read = Fd(pipe_fds[0]);
  impl->wake_write = Fd(pipe_fds[1]);
  impl->target_prefix = "/" + impl->token + "/";
  auto* raw = impl.get();
  for (std::size_t i = 0; i < std::max<std::size_t>(options.max_connections, 1); ++i) {
    impl->workers.emplace_back([raw] { raw->work(); });
  }
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

std::uint16_t MediaServer::port() const { return impl_->port; }
const std::string& MediaServer::token() const { return impl_->token; }
std::string MediaServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token;
}
std::string MediaServer::url_for(const fs::path& file) const { return base_url() + percent_encode_path(file.string()); }

}  // namespace kivo::shell
