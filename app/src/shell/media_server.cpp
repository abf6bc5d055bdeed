#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/media_paths.h"
#include "util/log.h"

namespace kivo::shell {

namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("kivo_lib::shell::media"); }

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr int kMaxRequestsPerConnection = 1000;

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

bool send_file_range(int sock, int file, std::uint64_t first, std::uint64_t count) {
  off_t offset = static_cast<off_t>(first);
  while (count > 0) {
    ssize_t n = ::sendfile(sock, file, &offset, std::min<std::uint64_t>(count, 1 << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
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
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    default: return "Internal Server Error";
  }
}

}  // namespace

struct MediaServer::Impl {
  std::function<std::optional<fs::path>()> storage_root;
  MediaServerOptions options;
  std::string token;
  std::uint16_t port = 0;
  Fd listener;
  Fd wake_read, wake_write;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex connections_mutex;
  std::list<Connection> connections;

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (stopping) return;
      if (r < 0) {
        if (errno == EINTR) continue;
        logger()->error("Media server poll failed: {}", std::strerror(errno));
        return;
      }
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard g(connections_mutex);
      reap_locked();
      if (connections.size() >= options.max_connections) {
        ::close(client);
        continue;
      }
      timeval tv{options.io_timeout_ms / 1000, (options.io_timeout_ms % 1000) * 1000};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      auto& c = connections.emplace_back();
      c.fd = client;
      c.thread = std::thread([this, &c] {
        try {
          serve(c.fd);
        } catch (const std::exception& e) {
          logger()->error("Media connection failed: {}", e.what());
        }
        c.done = true;
      });
    }
  }

  void reap_locked() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serve(int fd) {
    std::string buffer;
    for (int served = 0; served < kMaxRequestsPerConnection && !stopping; ++served) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHead) return;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      auto request = parse_head(std::string_view(buffer).substr(0, end));
      buffer.erase(0, end + 4);
      if (!request) {
        respond_simple(fd, 400, false);
        return;
      }
      // Requests of this server carry no body; one that says otherwise ends the connection.
      if (auto cl = request->header("content-length"); cl && *cl != "0") {
        respond_simple(fd, 400, false);
        return;
      }
      bool keep_alive = request->version == "HTTP/1.1";
      if (auto conn = request->header("connection")) {
        auto c = lower(*conn);
        if (c.find("close") != std::string::npos) keep_alive = false;
        if (c.find("keep-alive") != std::string::npos) keep_alive = true;
      }
      if (!answer(fd, *request, keep_alive) || !keep_alive) return;
    }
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
    stopping = true;
    if (wake_write.fd >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(wake_write.fd, &b, 1);
    }
    if (acceptor.joinable()) acceptor.join();
    std::lock_guard g(connections_mutex);
    for (auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    for (auto& c : connections) {
      c.thread.join();
      ::close(c.fd);
    }
    connections.clear();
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
  impl->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  impl->wake_read = Fd(pipe_fds[0]);
  impl->wake_write = Fd(pipe_fds[1]);
  auto* raw = impl.get();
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
