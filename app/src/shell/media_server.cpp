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
// A file is read for its answer a block at a time, by a worker, once the previous one is sent.
constexpr std::size_t kBlock = 256 * 1024;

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

  // One client connection. The loop thread owns it, but while it waits for or sits with a
  // worker (phases Preparing and Filling); a worker never touches its socket.
  struct Conn {
    enum class Phase { Head, Idle, Refusing, Queued, Preparing, Sending, Filling };
    Fd fd;
    Phase phase = Phase::Head;
    std::string in;                   // received and not yet answered
    Clock::time_point since;          // entered its waiting phase: the oldest makes room
    Clock::time_point deadline;       // of its phase
    Clock::time_point last_progress;  // of its answer: the longest stalled makes room
    int refusal = 404;
    // The answer under way: `out` from `out_at` on, then `file_left` bytes of `file`.
    std::string out;
    std::size_t out_at = 0;
    Fd file;
    std::uint64_t file_at = 0, file_left = 0;
    bool keep_alive = false;
    bool failed = false;  // set by a worker: the connection ends
  };
  using ConnPtr = std::unique_ptr<Conn>;
  enum class Next { Keep, Close, ToWorker };

  std::function<std::optional<fs::path>()> storage_root;
  MediaServerOptions options;
  std::string token;
  std::string target_prefix;  // "/<token>/": what every request target starts with
  std::uint16_t port = 0;
  Fd listener;
  Fd wake_read, wake_write;
  std::atomic<bool> stopping{false};
  std::thread loop_thread;
  std::vector<std::thread> workers;

  std::vector<ConnPtr> conns;  // the loop's; empty places are swept at the end of each pass
  std::size_t with_workers = 0;

  std::mutex mutex;
  std::condition_variable jobs_cv;
  std::deque<ConnPtr> jobs;
  std::vector<ConnPtr> done;

  std::chrono::milliseconds ms(int n) const { return std::chrono::milliseconds(n); }

  void wake() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_write.fd, &b, 1);
  }

  // Whether a request target starts with "/<token>/". Every byte of the token's place is looked
  // at whatever the first difference, so the time taken tells nothing of how much was right.
  bool carries_token(std::string_view target) const {
    unsigned char diff = target.size() < target_prefix.size() ? 1 : 0;
    for (std::size_t i = 0; i < target_prefix.size(); ++i) {
      const unsigned char got = i < target.size() ? static_cast<unsigned char>(target[i]) : 0;
      diff |= static_cast<unsigned char>(got ^ static_cast<unsigned char>(target_prefix[i]));
    }
    return diff == 0;
  }

  static std::string_view target_of(std::string_view head) {
    auto line = head.substr(0, head.find("\r\n"));
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return {};
    auto rest = line.substr(sp1 + 1);
    return rest.substr(0, rest.find(' '));
  }

  bool waiting(const Conn& c) const {
    return c.phase == Conn::Phase::Head || c.phase == Conn::Phase::Idle || c.phase == Conn::Phase::Refusing;
  }

  // Reads what is there without waiting; false when the peer has finished sending or is gone.
  static bool read_available(Conn& c) {
    char chunk[4096];
    for (;;) {
      // Never more than one byte past the head limit is kept, so a long head is refused early.
      std::size_t room = kMaxHead + 1 > c.in.size() ? kMaxHead + 1 - c.in.size() : 0;
      if (room == 0) return true;
      ssize_t n = ::recv(c.fd.fd, chunk, std::min(room, sizeof chunk), 0);
      if (n > 0) {
        c.in.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  Next refuse_later(Conn& c, int status, Clock::time_point now) {
    c.phase = Conn::Phase::Refusing;
    c.refusal = status;
    c.in.clear();
    c.deadline = now + ms(options.refusal_delay_ms);
    return Next::Keep;
  }

  static void refuse_now(Conn& c) {
    std::string head = "HTTP/1.1 " + std::to_string(c.refusal) + " " + reason(c.refusal) +
                       "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    ::send(c.fd.fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // A connection reading a head or idle: nothing is decided before the head is whole (or too
  // long); the head's time running out closes it, whatever it holds.
  Next on_waiting(Conn& c, Clock::time_point now, bool readable) {
    const bool open = readable ? read_available(c) : true;
    if (c.phase == Conn::Phase::Idle && !c.in.empty()) {
      c.phase = Conn::Phase::Head;
      c.deadline = now + ms(options.head_timeout_ms);
    }
    if (c.phase == Conn::Phase::Head) {
      auto end = c.in.find("\r\n\r\n");
      if (end != std::string::npos && end + 4 <= kMaxHead) {
        if (carries_token(target_of(std::string_view(c.in).substr(0, end)))) {
          c.phase = Conn::Phase::Queued;
          c.deadline = now + ms(options.io_timeout_ms);
          return Next::Keep;
        }
        logger()->debug("Media request without this run's token refused");
        return refuse_later(c, 404, now);
      }
      if (c.in.size() >= kMaxHead) return refuse_later(c, 431, now);
    }
    if (!open || now >= c.deadline) return Next::Close;
    return Next::Keep;
  }

  // Sends what it can without waiting; the next block of the file is read by a worker.
  Next pump(Conn& c, Clock::time_point now) {
    for (;;) {
      if (c.out_at < c.out.size()) {
        ssize_t n = ::send(c.fd.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.out_at += static_cast<std::size_t>(n);
          c.last_progress = now;
          c.deadline = now + ms(options.io_timeout_ms);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::Keep;
        return Next::Close;
      }
      if (c.file_left > 0) {
        c.phase = Conn::Phase::Filling;
        return Next::ToWorker;
      }
      c.out = {};
      c.out_at = 0;
      c.file.reset();
      if (!c.keep_alive) return Next::Close;
      c.phase = Conn::Phase::Idle;
      c.since = now;
      c.deadline = now + ms(options.io_timeout_ms);
      // A pipelined head may be here already.
      return on_waiting(c, now, false);
    }
  }

  void close_at(std::size_t i) {
    // Said to close (or failed): the client sees the end of the answer at once.
    ::shutdown(conns[i]->fd.fd, SHUT_RDWR);
    conns[i].reset();
  }

  void hand_to_worker(std::size_t i) {
    {
      std::lock_guard g(mutex);
      jobs.push_back(std::move(conns[i]));
    }
    ++with_workers;
    jobs_cv.notify_one();
  }

  void apply(std::size_t i, Next next) {
    if (next == Next::Close) close_at(i);
    if (next == Next::ToWorker) hand_to_worker(i);
  }

  void take_back(Clock::time_point now) {
    std::vector<ConnPtr> back;
    {
      std::lock_guard g(mutex);
      back.swap(done);
    }
    with_workers -= back.size();
    for (auto& c : back) {
      if (c->failed) {
        ::shutdown(c->fd.fd, SHUT_RDWR);
        continue;
      }
      if (c->phase == Conn::Phase::Preparing) c->last_progress = now;
      c->phase = Conn::Phase::Sending;
      c->deadline = now + ms(options.io_timeout_ms);
      conns.push_back(std::move(c));
      apply(conns.size() - 1, pump(*conns.back(), now));
    }
  }

  // Whole heads with the token get a slot in their order; at the cap the answer that has gone
  // longest without sending a byte is ended to make room.
  void grant_slots() {
    std::size_t answering = with_workers;
    for (const auto& c : conns) {
      if (c && c->phase == Conn::Phase::Sending) ++answering;
    }
    const std::size_t cap = std::max<std::size_t>(options.max_connections, 1);
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i] || conns[i]->phase != Conn::Phase::Queued) continue;
      if (answering >= cap) {
        std::optional<std::size_t> stalled;
        for (std::size_t j = 0; j < conns.size(); ++j) {
          if (!conns[j] || conns[j]->phase != Conn::Phase::Sending) continue;
          if (!stalled || conns[j]->last_progress < conns[*stalled]->last_progress) stalled = j;
        }
        if (!stalled) return;  // every slot is with a worker for a moment
        logger()->debug("Media answer stalled the longest ended to make room");
        close_at(*stalled);
        --answering;
      }
      conns[i]->phase = Conn::Phase::Preparing;
      hand_to_worker(i);
      ++answering;
    }
  }

  void admit(int client, Clock::time_point now) {
    std::size_t count = 0;
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!conns[i] || !waiting(*conns[i])) continue;
      ++count;
      if (!oldest || conns[i]->since < conns[*oldest]->since) oldest = i;
    }
    // The longest-waiting connection makes room: a crowd of silent connections cannot keep the
    // app's next request out.
    if (count >= options.max_waiting && oldest) close_at(*oldest);
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = Fd(client);
    c->since = now;
    c->deadline = now + ms(options.head_timeout_ms);
    conns.push_back(std::move(c));
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> polled;
    while (!stopping) {
      auto now = Clock::now();
      int timeout = -1;
      fds.assign({{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}});
      polled.clear();
      for (std::size_t i = 0; i < conns.size(); ++i) {
        const auto& c = *conns[i];
        auto left = std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count(), 0);
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        short events = 0;
        if (c.phase == Conn::Phase::Head || c.phase == Conn::Phase::Idle) events = POLLIN;
        if (c.phase == Conn::Phase::Sending) events = POLLOUT;
        if (events == 0) continue;
        fds.push_back({c.fd.fd, events, 0});
        polled.push_back(i);
      }
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (stopping) return;
      if (r < 0 && errno != EINTR) {
        logger()->error("Media server poll failed: {}", std::strerror(errno));
        return;
      }
      if (r > 0 && (fds[1].revents & POLLIN)) {
        char drain[64];
        while (::read(wake_read.fd, drain, sizeof drain) > 0) {
        }
      }
      now = Clock::now();
      for (std::size_t k = 0; r > 0 && k < polled.size(); ++k) {
        const auto revents = fds[k + 2].revents;
        const auto i = polled[k];
        if (revents == 0 || !conns[i]) continue;
        auto& c = *conns[i];
        if (c.phase == Conn::Phase::Sending) {
          apply(i, (revents & (POLLERR | POLLNVAL)) ? Next::Close : pump(c, now));
        } else {
          apply(i, on_waiting(c, now, true));
        }
      }
      take_back(now);
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (!conns[i] || now < conns[i]->deadline) continue;
        if (conns[i]->phase == Conn::Phase::Refusing) refuse_now(*conns[i]);
        // Too slow a head, idle too long, an answer not taken, no slot in time, or refused.
        close_at(i);
      }
      grant_slots();
      if (r > 0 && (fds[0].revents & POLLIN)) {
        for (;;) {
          int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (client < 0) break;
          admit(client, now);
        }
      }
      std::erase(conns, nullptr);
    }
  }

  void work() {
    for (;;) {
      ConnPtr c;
      {
        std::unique_lock lock(mutex);
        jobs_cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        c = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        if (c->phase == Conn::Phase::Preparing) {
          prepare(*c);
        } else {
          fill(*c);
        }
      } catch (const std::exception& e) {
        logger()->error("Media connection failed: {}", e.what());
        c->failed = true;
      }
      {
        std::lock_guard g(mutex);
        done.push_back(std::move(c));
      }
      wake();
    }
  }

  // The next block of the file into the connection's answer.
  static void fill(Conn& c) {
    c.out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(c.file_left, kBlock)));
    c.out_at = 0;
    std::size_t got = 0;
    while (got < c.out.size()) {
      ssize_t n = ::pread(c.file.fd, c.out.data() + got, c.out.size() - got, static_cast<off_t>(c.file_at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file shrank under the answer: its promised length cannot be kept.
        c.failed = true;
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    c.file_at += got;
    c.file_left -= got;
  }

  // Turns the head at the front of the connection's input into its answer.
  void prepare(Conn& c) {
    auto end = c.in.find("\r\n\r\n");
    auto request = parse_head(std::string_view(c.in).substr(0, end));
    c.in.erase(0, end + 4);
    c.keep_alive = false;
    if (!request) return respond_simple(c, 400);
    // Requests of this server carry no body; one that says otherwise ends the connection.
    if (auto cl = request->header("content-length"); cl && *cl != "0") return respond_simple(c, 400);
    if (request->header("transfer-encoding")) return respond_simple(c, 400);
    c.keep_alive = request->version == "HTTP/1.1";
    if (auto conn = request->header("connection")) {
      auto v = lower(*conn);
      if (v.find("keep-alive") != std::string::npos) c.keep_alive = true;
      if (v.find("close") != std::string::npos) c.keep_alive = false;
    }
    answer(c, *request);
  }

  static void respond_simple(Conn& c, int status, std::string_view extra = {}) {
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
            "\r\nContent-Length: 0\r\nCache-Control: no-store\r\n" + std::string(extra) +
            "Connection: " + (c.keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
  }

  void answer(Conn& c, const Request& req) {
    const bool head_only = req.method == "HEAD";
    if (req.method != "GET" && !head_only) return respond_simple(c, 405, "Allow: GET, HEAD\r\n");
    auto root = storage_root ? storage_root() : std::nullopt;
    if (!root) return respond_simple(c, 404);
    auto file = resolve_media_target(req.target, token, *root);
    if (!file) {
      logger()->debug("Media request refused");
      return respond_simple(c, 404);
    }
    // Opened without following a last link and without waiting on a FIFO; what was opened is
    // checked again, so a file swapped since the check is not served.
    Fd in(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return respond_simple(c, 404);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    auto range = parse_range(req.header("range"), size);
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
      return respond_simple(c, 416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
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
    head += c.keep_alive ? "keep-alive" : "close";
    head += "\r\n\r\n";
    c.out = std::move(head);
    if (head_only || count == 0) return;
    c.file = std::move(in);
    c.file_at = first;
    c.file_left = count;
  }

  void stop() {
    {
      std::lock_guard g(mutex);
      stopping = true;
    }
    if (wake_write.fd >= 0) wake();
    if (loop_thread.joinable()) loop_thread.join();
    jobs_cv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
    conns.clear();
    jobs.clear();
    done.clear();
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
  for (std::size_t i = 0; i < std::max<std::size_t>(options.workers, 1); ++i) {
    impl->workers.emplace_back([raw] { raw->work(); });
  }
  impl->loop_thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

std::uint16_t MediaServer::port() const { return impl_->port; }
const std::string& MediaServer::token() const { return impl_->token; }
std::string MediaServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->token;
}
std::string MediaServer::url_for(const fs::path& file) const { return base_url() + percent_encode_path(file.string()); }

}  // namespace kivo::shell
