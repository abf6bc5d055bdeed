// The token store on the session's real Secret Service (gnome-keyring of scripts/desktop-env.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "calendar/store.h"
#include "calendar/store_cases.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace kivo::calendar {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The limit bounds how long the store waits for the keyring to answer.
std::unique_ptr<platform::CredentialStore> keyring(milliseconds limit = 10s) {
  return platform::make_system_credential_store(std::string(kCredentialSchema), limit);
}

INSTANTIATE_TEST_SUITE_P(SecretService, TokenStore,
                         ::testing::Values(StoreBackEnd{"SecretService", [] { return keyring(); }}),
                         [](const auto& info) { return info.param.name; });

// Runs the credential tool, with `env_args` for env(1) in front (such as "-u", "NAME").
platform::Output tool(std::vector<std::string> env_args, std::vector<std::string> args) {
  // env(1) takes its options and assignments first and runs the next word as the command, so the
  // tool's path must follow env_args and precede the tool's own arguments.
  platform::Command c{"env", std::move(env_args)};
  c.args.push_back(KIVO_CREDENTIAL_TOOL);
  for (auto& a : args) c.args.push_back(std::move(a));
  auto out = platform::run_collect(c, 60s);
  EXPECT_TRUE(out) << out.error().to_string();
  // A run that failed to start or finish has already failed the test above; the empty output lets
  // the caller's own checks continue.
  return out.value_or(platform::Output{});
}

// The real keyring is shared by these tests, so a random account keeps them from meeting each
// other's items.
std::string unique_account() {
  std::random_device rd;
  return "itest-" + std::to_string(rd()) + "@example.com";
}

TEST(Keyring, HandsAValueWrittenByOneProcessToAnother) {
  const std::string account = unique_account();
  // The tool's first argument is its keyring limit in milliseconds.
  auto write = tool({}, {"10000", "write", "Google", account, "AccessToken", "ya29.across-processes"});
  ASSERT_TRUE(write.status.success()) << write.stdout_data;
  auto read = tool({}, {"10000", "read", "Google", account, "AccessToken"});
  EXPECT_TRUE(read.status.success()) << read.stdout_data;
  EXPECT_EQ(read.stdout_data, "ya29.across-processes");

  // Crosses over in both directions: this process reads what the tool wrote, then the tool reads
  // what this process stores.
  auto store = keyring();
  auto in_process = read_token(*store, "Google", account, kAccessTokenKey);
  ASSERT_TRUE(in_process) << in_process.error().to_string();
  EXPECT_EQ(*in_process, "ya29.across-processes");
  ASSERT_TRUE(store_token(*store, "Google", account, kRefreshTokenKey, "1//refresh"));
  EXPECT_EQ(tool({}, {"10000", "read", "Google", account, "RefreshToken"}).stdout_data, "1//refresh");

  // No field is named, so both the access and the refresh token go. The read that follows exits
  // with 3 for an absent item, where a failure exits with 1.
  ASSERT_TRUE(tool({}, {"10000", "delete", "Google", account}).status.success());
  EXPECT_EQ(tool({}, {"10000", "read", "Google", account, "AccessToken"}).status.code, 3);
  auto gone = read_token(*store, "Google", account, kRefreshTokenKey);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
}

TEST(Keyring, FailsWithinTheLimitWithoutASessionBus) {
  auto started = steady_clock::now();
  // DISPLAY goes too, because D-Bus can find or launch a session bus through the X display.
  auto out = tool({"-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY"},
                  {"2000", "read", "Google", unique_account(), "AccessToken"});
  EXPECT_LT(steady_clock::now() - started, 2s + 3s);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.stdout_data, StartsWith("OAuth error: Failed to read token: CredReadW failed: "));
  EXPECT_THAT(out.stdout_data, ::testing::MatchesRegex(".* \\(0x[0-9A-F]{8}\\)"));
}

// Unlike the case without a bus, connecting succeeds here, so only the tool's own limit can end
// the wait.
TEST(Keyring, GivesUpOnABusThatNeverAnswers) {
  testing::TempDir dir;
  const std::string path = (dir / "silent-bus").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that a zero byte from the initialised address still ends the path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog: nobody ever answers

  auto started = steady_clock::now();
  auto out = tool({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + path},
                  {"500", "write", "Google", unique_account(), "AccessToken", "never-stored"});
  auto took = steady_clock::now() - started;
  ::close(listener);
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.stdout_data,
            "OAuth error: Failed to store token: CredWriteW failed: The keyring did not answer within 500 ms "
            "(0x00000018)");
  // The lower bound shows that the tool really waited out its limit and did not fail at once; the
  // extra 3 s above it leave room for starting the process.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 500ms + 3s);
}

}  // namespace
}  // namespace kivo::calendar
