/*
 * Runs the parameterised token store suite on an in-memory credential store, then pins the labels
 * and attributes of credential targets and the error texts that callers see. The last test injects
 * one SystemError into writes, reads and removes and follows it upwards, where each layer puts its
 * own prefix before it. Tests that need a store build their own fake, so nothing stored in one
 * reaches another.
 */
#include "calendar/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calendar/store_cases.h"
#include "platform/fake/fake_credentials.h"

namespace kivo::calendar {
namespace {

using platform::SystemError;
using platform::fake::FakeCredentialStore;

INSTANTIATE_TEST_SUITE_P(InMemory, TokenStore,
                         ::testing::Values(StoreBackEnd{"InMemory",
                                                        [] {
                                                          // The back end is a factory rather than a store, so
                                                          // each call hands out a new one.
                                                          auto s = std::make_unique<FakeCredentialStore>();
                                                          s->set_latency(std::chrono::milliseconds(1));
                                                          return s;
                                                        }}),
                         [](const auto& info) { return info.param.name; });

TEST(CredentialTargets, NameTheProviderTheAccountAndTheKey) {
  EXPECT_EQ(token_target("Google", "default", kAccessTokenKey).label(), "Kivo/Calendar/Google/default/AccessToken");
  EXPECT_EQ(token_target("Google", "default", kRefreshTokenKey).label(), "Kivo/Calendar/Google/default/RefreshToken");
  EXPECT_EQ(token_target("Google", "default", kExpiresAtKey).label(), "Kivo/Calendar/Google/default/ExpiresAt");
  EXPECT_EQ(token_target("Google", "default", kEmailKey).label(), "Kivo/Calendar/Google/default/Email");
  EXPECT_EQ(accounts_target("Google").label(), "Kivo/Calendar/Google/Accounts");
  // A slash in the account becomes %2F and a percent sign becomes %25, so "a/b%2F@x" turns into
  // "a%2Fb%252F@x". Without escaping the percent sign, the accounts "a/b" and "a%2Fb" would share
  // one label.
  EXPECT_EQ(token_target("Microsoft", "a/b%2F@x", kEmailKey).label(), "Kivo/Calendar/Microsoft/a%2Fb%252F@x/Email");

  // Attributes carry the account unescaped, because each is a field of its own and needs no
  // separator.
  EXPECT_EQ(token_target("Google", "a/b@x", kAccessTokenKey).attributes(),
            (platform::CredentialAttributes{{"provider", "Google"}, {"account", "a/b@x"}, {"key", "AccessToken"}}));
  EXPECT_EQ(accounts_target("Microsoft").attributes(),
            (platform::CredentialAttributes{{"provider", "Microsoft"}, {"key", "Accounts"}}));
}

TEST(CredentialTargets, AreWhatTheStoreIsHanded) {
  FakeCredentialStore store;
  ASSERT_TRUE(store_token(store, "Google", "a/b@x", kAccessTokenKey, "t"));
  ASSERT_TRUE(add_account(store, "Google", "a/b@x"));
  auto items = store.items();
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::string> labels;
  // Two calls leave two items: the token and the accounts list are separate entries. Their order
  // in the store is not part of the check.
  for (const auto& [attributes, item] : items) labels.push_back(item.label);
  EXPECT_THAT(labels, ::testing::UnorderedElementsAre("Kivo/Calendar/Google/a%2Fb@x/AccessToken",
                                                      "Kivo/Calendar/Google/Accounts"));
}

TEST(TokenStoreFailures, CarryThePrefixesOfEveryLayer) {
  FakeCredentialStore store;
  const SystemError denied{"Permission denied", 13};
  store.fail_writes(denied);
  store.fail_reads(denied);
  store.fail_removes(denied);

  auto write = store_token(store, "Google", "a", kAccessTokenKey, "secret-token");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().to_string(),
            "OAuth error: Failed to store token: CredWriteW failed: Permission denied (0x0000000D)");
  auto read = read_token(store, "Google", "a", kAccessTokenKey);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "OAuth error: Failed to read token: CredReadW failed: Permission denied (0x0000000D)");
  // cred_delete is the lowest layer, so its error is a plain string without the "OAuth error"
  // prefix.
  auto del = cred_delete(store, token_target("Google", "a", kAccessTokenKey));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), "CredDeleteW failed: Permission denied (0x0000000D)");
  delete_account_tokens(store, "Google", "a");  // ignores every failure

  EXPECT_TRUE(list_accounts(store, "Google").empty()) << "an unreadable list is an empty one";
  // The list cannot be read either, but that counts as empty, so the call goes on and reports the
  // failed write.
  auto add = add_account(store, "Google", "a");
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().to_string(),
            "OAuth error: Failed to store accounts list: CredWriteW failed: Permission denied (0x0000000D)");
  auto remove = remove_account(store, "Google", "a");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().to_string(), add.error().to_string());

  // Writes still fail here. Deleting an entry that does not exist counts as success.
  store.fail_reads(std::nullopt);
  store.fail_removes(std::nullopt);
  ASSERT_TRUE(cred_delete(store, token_target("Google", "a", kAccessTokenKey)));
  EXPECT_TRUE(store.items().empty()) << "no failed write left anything behind";
}

}  // namespace
}  // namespace kivo::calendar
