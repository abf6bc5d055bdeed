/*
 * Sends requests through Client to a fake server and checks how replies, time-outs and refused
 * connections are reported, and tests status texts and body decoding without a network. A send has
 * three outcomes: a full reply, an error when no head arrived, or a reply with body_error set when
 * the body failed after the head. The on_done callback is checked alongside, since it must be
 * called once per send with the status, or with none if no head came.
 */
#include "util/http.h"

#include <gtest/gtest.h>

#include "support/fake_ollama.h"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeOllama;

// Leaves the method at its default. Without a callback on_done is an empty function, so the client
// has to cope with one.
Request get(std::string url, std::chrono::milliseconds timeout,
            std::function<void(std::optional<std::uint16_t>)> on_done = {}) {
  Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  r.on_done = std::move(on_done);
  return r;
}

TEST(HttpReasonPhrase, NamesStandardCodesAndMarksOthersUnknown) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // 299 and 599 lie in valid classes but have no standard phrase. The number is still printed, so
  // an odd reply can be recognised in a log.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(reason_phrase(0), "<unknown status code>");
}

TEST(HttpResponse, DecodesTheBodyInTheCharsetItsContentTypeNames) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // The expected text is always UTF-8: the byte E9 under ISO-8859-1 becomes C3 A9. The parameter
  // name matches in either letter case and its value may be quoted. With no charset or an unknown
  // one the body is read as UTF-8, and each invalid byte becomes the replacement character EF BF
  // BD. The row with zero bytes gives its length, as the string would otherwise end at the first
  // one.
  const Case cases[] = {
      {"text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain; Charset=\"windows-1251\"", "\xCF\xF0\xE8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"text/plain; charset=utf-8", "\xEF\xBB\xBFok", "ok"},
      // A byte-order mark wins over the name.
      {"text/plain; charset=ISO-8859-1", std::string("\xFF\xFEo\0k\0", 6), "ok"},
      {"", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"text/plain; charset=no-such-set", "x\xFFy", "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    Response r;
    // An empty content type stands for a reply without that header, not for a header with an empty
    // value.
    if (*c.content_type) r.headers.push_back({"content-type", c.content_type});
    r.body = c.body;
    EXPECT_EQ(r.text(), c.text) << c.content_type;
  }
}

TEST(HttpClient, SendsTheRequestAndReadsStatusHeadersAndBody) {
  FakeOllama server;
  server.queue_generate(FakeOllama::Reply{201, "made", "text/plain", {}, {}});
  Client client;
  std::vector<std::optional<std::uint16_t>> done;
  Request request;
  request.method = "POST";
  request.url = server.base_url() + "/api/generate";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"prompt":"hi"})";
  request.timeout = 5s;
  request.on_done = [&](std::optional<std::uint16_t> s) { done.push_back(s); };

  auto reply = client.send(request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "made");
  // Header lookup ignores letter case.
  EXPECT_EQ(reply->header("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(reply->body_error);
  EXPECT_EQ(done, (std::vector<std::optional<std::uint16_t>>{201}));

  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].body, R"({"prompt":"hi"})");
  EXPECT_EQ(received[0].content_type, "application/json");

  // The same client goes on serving requests.
  auto again = client.send(get(server.base_url() + "/", 5s));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "Ollama is running");
}

TEST(HttpClient, TellsTimeOutsAndRefusedConnectionsApartAndReportsNoStatus) {
  FakeOllama server;
  // The head is held back for 5 s, far beyond the 200 ms limit below, so the time-out comes before
  // any status is known.
  server.set_alive(FakeOllama::Reply{200, "late", "text/plain", 5s, {}});
  Client client;
  std::vector<std::optional<std::uint16_t>> done;
  auto on_done = [&](std::optional<std::uint16_t> s) { done.push_back(s); };

  auto slow = client.send(get(server.base_url() + "/", 200ms, on_done));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, Error::Kind::TimedOut);

  auto refused = client.send(get(testing::unused_base_url() + "/", 2s, on_done));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Connect);
  // The wording depends on the system, so the test asks only that there is some.
  EXPECT_FALSE(refused.error().message.empty());

  EXPECT_EQ(done, (std::vector<std::optional<std::uint16_t>>{std::nullopt, std::nullopt}));
}

TEST(HttpClient, ABodyCutShortByTheTimeLimitKeepsTheStatus) {
  FakeOllama server;
  // The head at once, the body only after every limit tried below.
  server.set_alive(FakeOllama::Reply{200, "slow body", "text/plain", {}, 60s});
  Client client;
  // The limit covers the whole exchange and runs on the transport's own clock: on a busy machine
  // it may end before even the head came, which is the time-out without a reply (the test above).
  // Then the same exchange runs again under a longer limit.
  for (auto limit = 300ms; limit <= 20s; limit *= 2) {
    SCOPED_TRACE(limit.count());
    // Declared inside the loop so that a pass without a head cannot show the status of an earlier
    // one.
    std::optional<std::uint16_t> status;
    auto reply = client.send(get(server.base_url() + "/", limit, [&](auto s) { status = s; }));
    if (!reply) {
      EXPECT_EQ(reply.error().kind, Error::Kind::TimedOut);
      EXPECT_EQ(status, std::nullopt);
      continue;
    }
    EXPECT_EQ(reply->status, 200);
    // The send counts as successful because the head came. A caller that needs the whole body must
    // therefore look at body_error too.
    ASSERT_TRUE(reply->body_error);
    EXPECT_EQ(reply->body_error->kind, Error::Kind::TimedOut);
    EXPECT_EQ(status, 200);
    return;
  }
  ADD_FAILURE() << "no head arrived within any limit";
}

}  // namespace
}  // namespace kivo::http
