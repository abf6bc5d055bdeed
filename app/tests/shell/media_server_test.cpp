// The loopback media server over real sockets.
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;

// A bare client socket, to send exactly the bytes a test names.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Everything that arrives until the server closes, or until `limit` passes without a close
  // (then `closed` stays false).
  struct Read {
    std::string bytes;
    bool closed = false;
  };
  Read read_until_closed(std::chrono::milliseconds limit) {
    Read out;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed = true;
        return out;
      }
      out.bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  // What arrives until at least `at_least` bytes have come, or `limit` has passed.
  std::string read_some(std::chrono::milliseconds limit, std::size_t at_least) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < at_least) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "recordings" / "call");
    for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
    testing::write_text(file, body);
    testing::write_text(tmp / "outside.m4a", "outside");
    restart({});
  }
  void restart(MediaServerOptions options) {
    server.reset();
    auto s = MediaServer::start(
        [this]() -> std::optional<fs::path> {
          std::lock_guard g(mutex);
          return current_root;
        },
        options);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  std::string get_head(const fs::path& p, std::string_view extra = {}) const {
    return "GET " + path_of(p) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
  }
  // The request target of a file's address.
  std::string path_of(const fs::path& p) const {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(server->port());
    return server->url_for(p).substr(prefix.size());
  }
  std::string percent_path() const { return path_of(file).substr(server->token().size() + 1); }
  // 64 MiB: far more than the sockets between server and client hold.
  fs::path write_big_file() const {
    const fs::path big = root / "recordings" / "call" / "long.m4a";
    if (fs::exists(big)) return big;
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << block;
    return big;
  }

  testing::TempDir tmp;
  fs::path root = tmp / "Kivo";
  fs::path file = root / "recordings" / "call" / "audio.m4a";
  std::string body;
  std::mutex mutex;
  std::optional<fs::path> current_root = root;
  std::unique_ptr<MediaServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(MediaServerTest, ServesTheWholeFileWithItsType) {
  EXPECT_EQ(server->url_for(file).rfind("http://127.0.0.1:" + std::to_string(server->port()) + "/", 0), 0u);
  EXPECT_GE(server->token().size(), 32u);
  auto r = client->Get(path_of(file));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/mp4");
  EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
}

TEST_F(MediaServerTest, AnswersRangesWithExactlyThoseBytes) {
  auto r = client->Get(path_of(file), {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, body.substr(10, 10));
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(r->get_header_value("Content-Length"), "10");

  auto tail = client->Get(path_of(file), {{"Range", "bytes=-3"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, body.substr(997));

  auto beyond = client->Get(path_of(file), {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */1000");
  EXPECT_TRUE(beyond->body.empty());
}

TEST_F(MediaServerTest, HeadSendsTheHeadersWithoutTheBody) {
  auto r = client->Head(path_of(file));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), "1000");
  EXPECT_TRUE(r->body.empty());
  auto part = client->Head(path_of(file), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->get_header_value("Content-Length"), "1");
  // The connection is still good for the next request.
  auto again = client->Get(path_of(file), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "a");
}

TEST_F(MediaServerTest, RefusesOtherFilesTokensAndMethods) {
  auto outside = client->Get(path_of(tmp / "outside.m4a"));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 404);
  EXPECT_TRUE(outside->body.empty());
  auto wrong = client->Get("/" + std::string(server->token().size(), '0') + percent_path());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 404);
  auto post = client->Post(path_of(file), "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
}

TEST_F(MediaServerTest, FollowsTheCurrentStorageRoot) {
  fs::create_directories(tmp / "recordings" / "other");
  testing::write_text(tmp / "recordings" / "other" / "outside.m4a", "outside");
  {
    std::lock_guard g(mutex);
    current_root = tmp.path();
  }
  auto r = client->Get(path_of(tmp / "recordings" / "other" / "outside.m4a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  {
    std::lock_guard g(mutex);
    current_root.reset();
  }
  auto none = client->Get(path_of(file));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

TEST_F(MediaServerTest, ServesNothingButRecordingsEvenWhenTheStorageRootIsSlash) {
  {
    std::lock_guard g(mutex);
    current_root = fs::path("/");
  }
  auto r = client->Get(path_of("/etc/passwd"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(r->body.empty());
}

// Slow local connections must not keep the app's playback out. The production limits apply: such
// a connection is closed once the head time is up.
TEST_F(MediaServerTest, SlowHeadsHoldNoSlotAndAreClosedWhenTheirTimeIsUp) {
  MediaServerOptions few;
  few.max_connections = 2;
  restart(few);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET "));
  }
  for (auto& c : slow) ASSERT_TRUE(c->send("/"));

  auto playing = client->Get(path_of(file), {{"Range", "bytes=0-9"}});
  ASSERT_TRUE(playing);
  EXPECT_EQ(playing->status, 206);
  EXPECT_EQ(playing->body, body.substr(0, 10));

  const auto allowed = std::chrono::milliseconds(MediaServerOptions{}.head_timeout_ms) + std::chrono::seconds(10);
  for (auto& c : slow) EXPECT_TRUE(c->read_until_closed(allowed).closed);
}

// Whether nothing has arrived on a connection and it is still open, without waiting.
bool quiet_and_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A program that tries the token byte by byte learns nothing: a start of the token and a wrong
// start are waited for alike until the head is whole or its time is up, and answered alike.
TEST_F(MediaServerTest, APartOfTheTokenIsTreatedLikeAnyWrongStart) {
  MediaServerOptions patient;
  patient.head_timeout_ms = 600'000;
  restart(patient);
  const std::string token = server->token();
  auto wrong_at = [&](std::size_t i) {
    std::string t = token;
    t[i] = t[i] == '0' ? '1' : '0';
    return t;
  };
  // Each start, then what completes it to a whole head whose target lacks the token.
  const std::vector<std::string> starts = {
      "G",
      "GET /",
      "GET /" + token.substr(0, 1),
      "GET /" + wrong_at(0).substr(0, 1),
      "GET /" + token.substr(0, 24),
      "GET /" + wrong_at(23).substr(0, 24),
      "GET /" + token.substr(0, token.size() - 1),
      "GET /" + wrong_at(token.size() - 1),
      "GET /" + token,
      "GET http://x/",
      "AVERYLONGMETHODNAMEXX",
  };
  std::vector<std::unique_ptr<RawClient>> probes;
  for (const auto& start : starts) {
    probes.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(probes.back()->send(start)) << start;
  }
  // The server has seen every start by the time it answers a request sent after them.
  auto seen = client->Get(path_of(file), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->status, 206);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_TRUE(quiet_and_open(probes[i]->fd())) << starts[i];

  std::vector<std::string> answers;
  for (auto& p : probes) {
    ASSERT_TRUE(p->send("z/x HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto got = p->read_until_closed(std::chrono::seconds(60));
    EXPECT_TRUE(got.closed);
    answers.push_back(got.bytes);
  }
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 404 ")) << answers[0];
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], answers[0]) << starts[i];

  // A start of the token that goes on with the rest of it is served: it was waited for, not judged.
  RawClient right(server->port());
  ASSERT_TRUE(right.send("GET /" + token.substr(0, 10)));
  ASSERT_TRUE(client->Get(path_of(file), {{"Range", "bytes=0-0"}}));
  EXPECT_TRUE(quiet_and_open(right.fd()));
  ASSERT_TRUE(right.send(token.substr(10) + percent_path() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto served = right.read_until_closed(std::chrono::seconds(60));
  EXPECT_TRUE(served.bytes.starts_with("HTTP/1.1 200 ")) << served.bytes.substr(0, 40);
  EXPECT_TRUE(served.bytes.ends_with(body));
}

TEST_F(MediaServerTest, UnfinishedHeadsAreClosedAlikeWhenTheirTimeIsUp) {
  MediaServerOptions brief;
  brief.head_timeout_ms = 200;
  restart(brief);
  const std::string token = server->token();
  std::string wrong = token;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const auto& start : {"GET /" + token.substr(0, 20), "GET /" + wrong.substr(0, 20), "GET /" + token + "/"}) {
    RawClient c(server->port());
    ASSERT_TRUE(c.send(start));
    auto got = c.read_until_closed(std::chrono::seconds(60));
    EXPECT_TRUE(got.closed) << start;
    EXPECT_EQ(got.bytes, "") << start;
  }
}

TEST_F(MediaServerTest, AWrongTokenIsAnsweredWhileEverySlotIsBusy) {
  MediaServerOptions one;
  one.max_connections = 1;
  restart(one);
  const fs::path big = write_big_file();
  // Takes the one slot and does not read: the answer stalls in the socket.
  RawClient hog(server->port(), 4096);
  ASSERT_TRUE(hog.send(get_head(big)));
  ASSERT_FALSE(hog.read_some(std::chrono::seconds(10), 1).empty());

  RawClient stranger(server->port());
  ASSERT_TRUE(stranger.send("GET /" + std::string(server->token().size(), '0') + percent_path() +
                            " HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto refused = stranger.read_until_closed(std::chrono::seconds(60));
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 404 ")) << refused.bytes;
}

// Clients with the token that ask for a long file and never read hold no thread: playback is
// answered while they stall, at the default number of slots and when they outnumber the slots.
// The send time-out is far beyond the test, so nothing frees by time.
TEST_F(MediaServerTest, ClientsThatNeverReadDoNotKeepPlaybackOut) {
  struct Case {
    std::size_t slots;
    int stalled;
  } cases[] = {{MediaServerOptions{}.max_connections, 40}, {4, 40}};
  for (const auto& k : cases) {
    MediaServerOptions limits;
    limits.max_connections = k.slots;
    limits.io_timeout_ms = 600'000;
    restart(limits);
    const fs::path big = write_big_file();
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < k.stalled; ++i) {
      stalled.push_back(std::make_unique<RawClient>(server->port(), 4096));
      ASSERT_TRUE(stalled.back()->send(get_head(big)));
    }
    // Each has its answer started before playback asks.
    for (auto& c : stalled) ASSERT_FALSE(c->read_some(std::chrono::seconds(30), 1).empty()) << k.slots;

    client->set_read_timeout(std::chrono::seconds(60));
    auto playing = client->Get(path_of(file), {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(playing) << k.slots;
    EXPECT_EQ(playing->status, 206);
    EXPECT_EQ(playing->body, body.substr(0, 10));
    auto whole = client->Get(path_of(big), {{"Range", "bytes=0-4194303"}});
    ASSERT_TRUE(whole) << k.slots;
    EXPECT_EQ(whole->status, 206);
    EXPECT_EQ(whole->body.size(), 4u << 20);
  }
}

TEST_F(MediaServerTest, ConnectionCloseEndsTheSocketAfterTheAnswer) {
  RawClient c(server->port());
  ASSERT_TRUE(c.send(get_head(file, "Range: bytes=0-4\r\nConnection: close\r\n")));
  auto got = c.read_until_closed(std::chrono::seconds(60));
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 206 ")) << got.bytes;
  EXPECT_TRUE(got.bytes.ends_with("\r\n\r\nabcde")) << got.bytes;
  EXPECT_NE(got.bytes.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(MediaServerTest, AnswersPipelinedRequestsOnAKeptConnection) {
  RawClient c(server->port());
  ASSERT_TRUE(c.send(get_head(file, "Range: bytes=0-1\r\n") + get_head(file, "Range: bytes=2-3\r\n")));
  std::string both;
  for (int reads = 0; reads < 20 && !(count_of(both, "HTTP/1.1 206 ") == 2 && both.ends_with("cd")); ++reads) {
    both += c.read_some(std::chrono::seconds(10), 1);
  }
  EXPECT_EQ(count_of(both, "HTTP/1.1 206 "), 2u) << both;
  EXPECT_TRUE(both.ends_with("\r\n\r\ncd")) << both;
  // Still open for a third.
  ASSERT_TRUE(c.send(get_head(file, "Range: bytes=4-4\r\nConnection: close\r\n")));
  auto third = c.read_until_closed(std::chrono::seconds(60));
  EXPECT_TRUE(third.closed);
  EXPECT_TRUE(third.bytes.ends_with("\r\n\r\ne")) << third.bytes;
}

TEST_F(MediaServerTest, AHeadOfExactly16KiBIsAnsweredAndOneByteMoreIsRefused) {
  const std::string base = get_head(file, "Connection: close\r\nX-Pad: ");
  // base ends with the blank line; the padding goes before the header's own line end.
  const std::string start = base.substr(0, base.size() - 2);
  auto head_of = [&](std::size_t total) {
    std::string h = start;
    h += std::string(total - start.size() - 4, 'p');
    h += "\r\n\r\n";
    return h;
  };
  struct Case {
    std::size_t size;
    const char* answer;
  } cases[] = {{16 * 1024, "HTTP/1.1 200 "}, {16 * 1024 + 1, "HTTP/1.1 431 "}};
  for (const auto& k : cases) {
    std::string head = head_of(k.size);
    ASSERT_EQ(head.size(), k.size);
    RawClient c(server->port());
    ASSERT_TRUE(c.send(head));
    auto got = c.read_until_closed(std::chrono::seconds(60));
    EXPECT_TRUE(got.closed) << k.size;
    EXPECT_TRUE(got.bytes.starts_with(k.answer)) << k.size << ": " << got.bytes.substr(0, 40);
  }
}

}  // namespace
}  // namespace kivo::shell
