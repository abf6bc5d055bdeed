// The loopback media server over real sockets.
#include "shell/media_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "support/test_support.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "recordings" / "call");
    for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
    testing::write_text(file, body);
    testing::write_text(tmp / "outside.m4a", "outside");
    auto s = MediaServer::start([this]() -> std::optional<fs::path> {
      std::lock_guard g(mutex);
      return current_root;
    });
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }
  // The request target of a file's address.
  std::string path_of(const fs::path& p) const {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(server->port());
    return server->url_for(p).substr(prefix.size());
  }
  std::string percent_path() const { return path_of(file).substr(server->token().size() + 1); }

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
  {
    std::lock_guard g(mutex);
    current_root = tmp.path();
  }
  auto r = client->Get(path_of(tmp / "outside.m4a"));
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

}  // namespace
}  // namespace kivo::shell
