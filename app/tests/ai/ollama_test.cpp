/*
 * Runs a real client against an in-process fake server and checks three things for each kind of
 * call: the value returned, the exact error text, and what lands in the network log. The log
 * records differ by call, and that is what most needs care here: a probe leaves an entry even when
 * no connection is made, a model listing leaves none, and a generation leaves one once a status
 * has come back. Each test sets or queues a reply first, then makes the call, then reads a
 * snapshot of the log or the requests the server received.
 */
#include "ai/ollama.h"

#include <gtest/gtest.h>

#include "network_log.h"
#include "support/fake_ollama.h"

namespace kivo::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeOllama;
using Reply = FakeOllama::Reply;

// Replies sent without a delay finish well inside this limit, so a failure under it comes from the
// reply itself and not from the clock. The timeout tests pass their own limits of 300ms and 400ms
// instead.
constexpr auto kLimit = 5s;

class OllamaTest : public ::testing::Test {
 protected:
  // The log is reached through free functions and outlives a fixture, so entries of an earlier
  // test would break the exact size checks if it were not emptied here.
  void SetUp() override { network_log_clear(); }
  // Must stay above the client: members are initialised in order of declaration, and the client
  // takes its address from a server that already exists.
  FakeOllama server;
  OllamaClient client{server.base_url()};
};

TEST_F(OllamaTest, ProbeWithoutServerIsFalseWithOneEntryWithoutStatus) {
  OllamaClient nowhere(testing::unused_base_url());
  EXPECT_FALSE(ollama_is_available(nowhere));
  auto log = network_log_snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].destination, nowhere.base_url());
  EXPECT_EQ(log[0].purpose, "AI status check (localhost)");
  EXPECT_EQ(log[0].method, "GET");
  // An empty status tells a failed connection from a refusal by the server. The attempt still gets
  // its entry, unlike a refused generation further down.
  EXPECT_EQ(log[0].status, std::nullopt);
}

TEST_F(OllamaTest, ProbeIsTrueOnlyForA2xxAndLogsTheStatus) {
  EXPECT_TRUE(ollama_is_available(client));
  // A server that answers with 503 can be reached but does not count as available, and its status
  // is logged all the same. The first probe got the fake's default reply, a 200.
  server.set_alive(Reply{503, "starting", "text/plain", {}, {}});
  EXPECT_FALSE(ollama_is_available(client));
  auto log = network_log_snapshot();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].status, 503);
  EXPECT_EQ(log[1].destination, server.base_url());
  EXPECT_EQ(server.count("/"), 2u);
}

TEST_F(OllamaTest, ASlowProbeGivesUpAtItsLimit) {
  // The fourth field holds back the whole reply, so with 10s against a 200ms limit no status has
  // arrived when the probe gives up. The entry then looks the same as the one for a server that is
  // not there.
  server.set_alive(Reply{200, "", "text/plain", 10s, {}});
  OllamaLimits limits;
  limits.probe = 200ms;
  OllamaClient quick(server.base_url(), limits);
  EXPECT_FALSE(ollama_is_available(quick));
  auto log = network_log_snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, std::nullopt);
}

TEST_F(OllamaTest, DefaultsToTheLoopbackServerAndItsLimits) {
  OllamaClient standard;
  EXPECT_EQ(standard.base_url(), "http://127.0.0.1:11434");
  EXPECT_EQ(standard.limits().probe, 3s);
  EXPECT_EQ(standard.limits().model_list, 10s);
}

TEST(OllamaModelChoice, PrefersLlama3ThenPhiThenTheFirst) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
  };
  // Preference beats list order: "phi3" comes first in the first row, yet the llama3 name is
  // chosen. Among several llama3 names the earliest wins, so "llama3" is taken before "llama3.2".
  // An empty list gives no choice rather than an empty name.
  const Case cases[] = {
      {{"phi3", "llama3.1:8b"}, "llama3.1:8b"},      {{"other", "phi3"}, "phi3"},
      {{"other-a", "other-b"}, "other-a"},           {{"Llama3.1:8b", "Phi3"}, "Llama3.1:8b"},
      {{"mistral", "llama3", "llama3.2"}, "llama3"}, {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_model(c.names), c.chosen) << ::testing::PrintToString(c.names);
}

TEST_F(OllamaTest, ListsModelsInServerOrderWithoutLogging) {
  server.set_models({"phi3", "llama3.1:8b", "qwen2"});
  auto names = ollama_list_models(client);
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, (std::vector<std::string>{"phi3", "llama3.1:8b", "qwen2"}));
  EXPECT_TRUE(network_log_snapshot().empty());

  auto resolved = resolve_ollama_model(client, std::nullopt);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "llama3.1:8b");

  // An empty list is a success for the listing but an error for the resolver, which has nothing to
  // choose from. The advice to pull a model therefore comes from the resolver.
  server.set_models({});
  EXPECT_EQ(resolve_ollama_model(client, std::nullopt).error().to_string(),
            "No models found. Run `ollama pull llama3.1:8b` to get started.");
  EXPECT_EQ(ollama_list_models(client).value(), std::vector<std::string>{});
}

TEST_F(OllamaTest, AConfiguredModelIsUsedUnchangedWithoutARequest) {
  // The empty string is a configured value too and comes back as it is; only an absent value makes
  // the resolver ask the server for its models.
  for (std::string configured : {"not-installed:1b", ""}) {
    auto resolved = resolve_ollama_model(client, configured);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, configured);
  }
  EXPECT_EQ(server.count("/api/tags"), 0u);
}

TEST_F(OllamaTest, UnreadableModelListsGiveTheParseText) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Columns count bytes from 1 and point at where the reader stopped. A missing field is reported
  // at the closing brace of its object: column 12 is the last byte of {"other":[]}, and column 21
  // closes the inner {"size":1}. A duplicate is reported at the end of its second value, here the
  // "]" at column 24.
  const Case cases[] = {
      {"not json", "Failed to parse Ollama response: expected ident at line 1 column 2"},
      {R"({"other":[]})", "Failed to parse Ollama response: missing field `models` at line 1 column 12"},
      {R"({"models":[{"size":1}]})", "Failed to parse Ollama response: missing field `name` at line 1 column 21"},
      {R"({"models":[],"models":[]})", "Failed to parse Ollama response: duplicate field `models` at line 1 column 24"},
  };
  for (const auto& c : cases) {
    // The status is not looked at: a 500 with a list still lists.
    server.set_tags(Reply{500, c.body, "application/json", {}, {}});
    auto names = ollama_list_models(client);
    ASSERT_FALSE(names) << c.body;
    EXPECT_EQ(names.error().to_string(), c.error);
  }
  // Unknown keys are skipped at both levels, "name2" inside a model and "extra" beside the list,
  // so a server that sends more fields still lists its models.
  server.set_tags(Reply{500, R"({"models":[{"name":"a","name2":1}],"extra":true})", "application/json", {}, {}});
  EXPECT_EQ(ollama_list_models(client).value(), std::vector<std::string>{"a"});

  OllamaClient nowhere(testing::unused_base_url());
  EXPECT_TRUE(
      resolve_ollama_model(nowhere, std::nullopt).error().to_string().starts_with("Failed to connect to Ollama: "));
}

TEST_F(OllamaTest, SendsACompactOrderedRequestAndReturnsTheTextUntrimmed) {
  // The blanks and line feeds around the text must survive this call. Trimming is left to the
  // callers, as the section notes of a summary show.
  server.queue_generate(FakeOllama::generated("  \n- one\n- two\n\n"));
  auto text = ollama_generate(client, "llama3.1:8b", "Say \"hi\"\nnow", kLimit, "AI summary generation (localhost)");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "  \n- one\n- two\n\n");

  auto received = server.received();
  // One request in all: a generation neither probes the server nor looks up the model first. The
  // body is compared as text, so key order and the absence of spaces count. Inside the raw string,
  // \" and \n are the two-byte JSON escapes of the quote and line feed in the prompt.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(received[0].body, R"({"model":"llama3.1:8b","prompt":"Say \"hi\"\nnow","stream":false,)"
                              R"("options":{"temperature":0.3,"num_ctx":8192}})");
  auto log = network_log_snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].destination, server.base_url() + "/api/generate");
  EXPECT_EQ(log[0].purpose, "AI summary generation (localhost)");
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].status, 200);
}

TEST_F(OllamaTest, AFailedStatusGivesTheStatusAndBodyText) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // The body follows the status unparsed, so JSON appears as raw text and an empty body leaves the
  // message ending in a colon and a space. A status without a known reason gets a placeholder. The
  // last body is decoded by its declared charset: the single byte E9 in ISO-8859-1 becomes the two
  // UTF-8 bytes C3 A9.
  const Case cases[] = {
      {Reply{500, "", "text/plain", {}, {}}, "Ollama error (500 Internal Server Error): "},
      {Reply{404, R"({"error":"model \"x\" not found, try pulling it first"})", "application/json", {}, {}},
       R"(Ollama error (404 Not Found): {"error":"model \"x\" not found, try pulling it first"})"},
      {Reply{599, "caf\xE9", "text/plain; charset=ISO-8859-1", {}, {}},
       "Ollama error (599 <unknown status code>): caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    // Emptied for each case so that one entry is expected every time, whatever the cases before it
    // logged.
    network_log_clear();
    server.queue_generate(c.reply);
    auto text = ollama_generate(client, "x", "p", kLimit, "AI summary generation (localhost)");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().to_string(), c.error);
    auto log = network_log_snapshot();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, c.reply.status);
  }
}

TEST_F(OllamaTest, AGenerationPastItsLimitTimesOutWithoutALogEntry) {
  // The delay is before the status, so the limit of 300ms passes with nothing to log.
  server.queue_generate(Reply{200, R"({"response":"late"})", "application/json", 10s, {}});
  auto text = ollama_generate(client, "m", "p", 300ms, "AI summary generation (localhost)");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "AI generation timed out. Try a smaller model or shorter transcript.");
  EXPECT_TRUE(network_log_snapshot().empty());

  OllamaClient nowhere(testing::unused_base_url());
  auto refused = ollama_generate(nowhere, "m", "p", kLimit, "AI summary generation (localhost)");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("Failed to connect to Ollama: "));
  EXPECT_TRUE(network_log_snapshot().empty());
}

TEST_F(OllamaTest, A2xxReplyMustHoldOneResponseText) {
  struct Case {
    Reply reply;
    std::string error;
  };
  // A 2xx status alone is not success. The positions follow the same rule as for model lists: 13
  // is the closing brace of {"done":true}, 30 the end of the second value "b", and 13 again the
  // digit 7.
  const Case cases[] = {
      {Reply{200, R"({"done":true})", "application/json", {}, {}},
       "Failed to parse Ollama response: missing field `response` at line 1 column 13"},
      {Reply{200, R"({"response":"a","response":"b"})", "application/json", {}, {}},
       "Failed to parse Ollama response: duplicate field `response` at line 1 column 30"},
      {Reply{200, R"({"response":7})", "application/json", {}, {}},
       "Failed to parse Ollama response: invalid type: integer `7`, expected a string at line 1 column 13"},
      {Reply{200, "", "application/json", {}, {}},
       "Failed to parse Ollama response: EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    server.queue_generate(c.reply);
    auto text = ollama_generate(client, "m", "p", kLimit, "AI summary generation (localhost)");
    ASSERT_FALSE(text) << c.reply.body;
    EXPECT_EQ(text.error().to_string(), c.error);
  }
  // Keys that are not read may repeat.
  server.queue_generate(Reply{200, R"({"done":true,"done":false,"response":"ok"})", "application/json", {}, {}});
  EXPECT_EQ(ollama_generate(client, "m", "p", kLimit, "x").value(), "ok");
}

TEST_F(OllamaTest, ABodyCutShortByTheLimitTimesOutAfterTheEntry) {
  // Here the fifth field delays the body and not the status. The entry with 200 is made when the
  // status arrives, so it is already there when the limit runs out during the read.
  server.queue_generate(Reply{200, R"({"response":"late"})", "application/json", {}, 10s});
  auto text = ollama_generate(client, "m", "p", 400ms, "AI summary generation (localhost)");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), "AI generation timed out. Try a smaller model or shorter transcript.");
  auto log = network_log_snapshot();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 200);
}

TEST_F(OllamaTest, AConnectionLostMidAnswerSaysSoAndToTryAgain) {
  const std::string lost = "The connection to Ollama was lost before its answer was complete. Try again.";
  Reply cut = FakeOllama::generated("a long answer that never arrives whole");
  // The body stops after 20 bytes, inside the response text. The error must name the lost
  // connection and not a parse failure, although the bytes that did arrive are not valid JSON
  // either.
  cut.cut_at = 20;
  server.queue_generate(cut);
  auto text = ollama_generate(client, "m", "p", kLimit, "AI summary generation (localhost)");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(), lost);
  EXPECT_EQ(text.error().kind, OllamaError::Kind::ConnectionLost);

  // The last field is the same cut, here after 5 bytes. A listing shares the message with a
  // generation.
  Reply tags{200, R"({"models":[{"name":"llama3.1:8b"}]})", "application/json", {}, {}, 5};
  server.set_tags(tags);
  auto names = ollama_list_models(client);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().to_string(), lost);
}

}  // namespace
}  // namespace kivo::ai
