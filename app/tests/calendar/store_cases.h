/*
 * Parameterised cases that run the token functions and the account list against whichever
 * credential store the back end creates. SetUp makes the store and a random provider word, the
 * tests work under that word, and TearDown removes what they left. Some cases also read or write
 * the raw items, to pin the stored form or to plant damaged data.
 */
#pragma once
// The token and account store's cases, run on every credential back end: the in-memory fake in
// the unit tests, the session's real keyring in the integration tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "calendar/store.h"

namespace kivo::calendar {

// `make` is called once for each test, and `name` can label the instantiated suite.
struct StoreBackEnd {
  std::string name;
  std::function<std::unique_ptr<platform::CredentialStore>()> make;
};

class TokenStore : public ::testing::TestWithParam<StoreBackEnd> {
 protected:
  void SetUp() override {
    store = GetParam().make();
    // A provider word of its own, so that tests sharing one keyring never see each other's items.
    std::random_device rd;
    // Two random numbers make a clash unlikely even between runs on the same keyring.
    provider = "Test" + std::to_string(rd()) + std::to_string(rd());
  }
  void TearDown() override {
    // The list names the accounts whose tokens must go, so it is read here and deleted last.
    for (const auto& a : list_accounts(*store, provider)) delete_account_tokens(*store, provider, a);
    // Several tests store tokens without calling add_account, so their accounts are missing from
    // the list and are named here.
    for (const char* a : {"a", "a/b@x", "default", "someone@example.com"}) delete_account_tokens(*store, provider, a);
    (void)cred_delete(*store, accounts_target(provider));
  }
  // Keeps failure apart from absence: a failed read fails the test and then yields nullopt, while
  // an absent item yields nullopt alone.
  std::optional<std::string> read(std::string_view account, std::string_view key) {
    auto r = read_token(*store, provider, account, key);
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value_or(std::nullopt);
  }

  std::unique_ptr<platform::CredentialStore> store;
  std::string provider;
};

TEST_P(TokenStore, ReadsWhatWasNeverStoredAsAbsentAndDeletesItWithoutError) {
  EXPECT_EQ(read("nobody@example.com", kAccessTokenKey), std::nullopt);
  EXPECT_TRUE(cred_delete(*store, token_target(provider, "nobody@example.com", kAccessTokenKey)));
  auto raw = cred_read(*store, accounts_target(provider));
  ASSERT_TRUE(raw);
  // The outer result says that the read worked, the inner one that nothing is stored. An emptied
  // list would read as "[]" instead.
  EXPECT_EQ(*raw, std::nullopt);
  EXPECT_TRUE(list_accounts(*store, provider).empty());
}

TEST_P(TokenStore, StoresReplacesAndDeletesTheTokenFieldsOfAnAccount) {
  const std::string account = "someone@example.com";
  ASSERT_TRUE(store_token(*store, provider, account, kAccessTokenKey, "ya29.first"));
  ASSERT_TRUE(store_token(*store, provider, account, kAccessTokenKey, "ya29.second"));
  ASSERT_TRUE(store_token(*store, provider, account, kExpiresAtKey, "2026-03-10T12:00:00.500+00:00"));
  EXPECT_EQ(read(account, kAccessTokenKey), "ya29.second");
  EXPECT_EQ(read(account, kExpiresAtKey), "2026-03-10T12:00:00.500+00:00");
  EXPECT_EQ(read(account, kRefreshTokenKey), std::nullopt);

  // Only some fields exist: the others are skipped and the deletion succeeds.
  delete_account_tokens(*store, provider, account);
  for (auto key : {kAccessTokenKey, kRefreshTokenKey, kExpiresAtKey, kEmailKey}) {
    EXPECT_EQ(read(account, key), std::nullopt) << key;
  }
}

// Guards against targets that run into each other, and against deletion by prefix: removing "a"
// must not take "a/b@x" with it, nor the other way round.
TEST_P(TokenStore, KeepsAnAccountHoldingASlashApartFromTheAccountBeforeIt) {
  ASSERT_TRUE(store_token(*store, provider, "a", kAccessTokenKey, "token of a"));
  ASSERT_TRUE(store_token(*store, provider, "a/b@x", kAccessTokenKey, "token of a/b@x"));
  ASSERT_TRUE(store_token(*store, provider, "a/b@x", kRefreshTokenKey, "refresh of a/b@x"));
  EXPECT_EQ(read("a", kAccessTokenKey), "token of a");
  EXPECT_EQ(read("a", kRefreshTokenKey), std::nullopt);
  delete_account_tokens(*store, provider, "a");
  EXPECT_EQ(read("a/b@x", kAccessTokenKey), "token of a/b@x");
  EXPECT_EQ(read("a/b@x", kRefreshTokenKey), "refresh of a/b@x");
  // "a" lost its token in the deletion above, so it needs a new one before the reverse direction
  // can be checked.
  ASSERT_TRUE(store_token(*store, provider, "a", kAccessTokenKey, "again"));
  delete_account_tokens(*store, provider, "a/b@x");
  EXPECT_EQ(read("a", kAccessTokenKey), "again");
}

TEST_P(TokenStore, ListsEachAccountOnceInTheOrderFirstAdded) {
  ASSERT_TRUE(add_account(*store, provider, "b@example.com"));
  ASSERT_TRUE(add_account(*store, provider, "a@example.com"));
  ASSERT_TRUE(add_account(*store, provider, "b@example.com"));
  ASSERT_TRUE(add_account(*store, provider, "B@example.com"));
  EXPECT_EQ(list_accounts(*store, provider),
            (std::vector<std::string>{"b@example.com", "a@example.com", "B@example.com"}));
  auto raw = cred_read(*store, accounts_target(provider));
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "[\"b@example.com\",\"a@example.com\",\"B@example.com\"]");
}

TEST_P(TokenStore, StoresAnEmptyListWhenTheLastAccountIsRemoved) {
  ASSERT_TRUE(add_account(*store, provider, "only@example.com"));
  // Removing an account that is not listed succeeds and changes nothing.
  ASSERT_TRUE(remove_account(*store, provider, "someone-else@example.com"));
  EXPECT_EQ(list_accounts(*store, provider), std::vector<std::string>{"only@example.com"});
  ASSERT_TRUE(remove_account(*store, provider, "only@example.com"));
  auto raw = cred_read(*store, accounts_target(provider));
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, "[]");
  EXPECT_TRUE(list_accounts(*store, provider).empty());
}

TEST_P(TokenStore, ReadsADamagedListAsEmptyAndReplacesItOnTheNextAdd) {
  // One element of the wrong type spoils the whole list: "[\"a\", 2]" reads as empty, not as the
  // single account "a".
  for (const char* damaged : {"not json", "{\"a\":1}", "[\"a\", 2]", "\"a\""}) {
    ASSERT_TRUE(cred_write(*store, accounts_target(provider), damaged));
    EXPECT_TRUE(list_accounts(*store, provider).empty()) << damaged;
  }
  // The store still holds the last damaged value here, so this add starts from unreadable data and
  // must write a complete new list.
  ASSERT_TRUE(add_account(*store, provider, "new@example.com"));
  EXPECT_EQ(list_accounts(*store, provider), std::vector<std::string>{"new@example.com"});
}

// Writes through the store itself to plant the raw bytes. 0xFF never occurs in UTF-8, and 0xC3
// needs a continuation byte that "(" is not, so each becomes one replacement character and the "("
// survives.
TEST_P(TokenStore, ReadsInvalidUtf8WithReplacementCharacters) {
  ASSERT_TRUE(
      store->write(token_target(provider, "a", kAccessTokenKey).attributes(), "raw", std::string("ok\xFF\xC3(end", 8)));
  EXPECT_EQ(read("a", kAccessTokenKey), "ok\xEF\xBF\xBD\xEF\xBF\xBD(end");
}

// Adding an account means reading the list, changing it and writing it back. If two threads
// overlapped in that, one would overwrite the other's entry and fewer than 4 × 5 = 20 accounts
// would remain.
TEST_P(TokenStore, KeepsEveryAccountWhenAccountsAreAddedAtOnce) {
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(add_account(*store, provider, "user" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto accounts = list_accounts(*store, provider);
  EXPECT_EQ(accounts.size(), static_cast<std::size_t>(kThreads * kEach));
  ASSERT_TRUE(remove_account(*store, provider, "user0-0"));
  EXPECT_EQ(list_accounts(*store, provider).size(), static_cast<std::size_t>(kThreads * kEach - 1));
}

// Without an address the account is called "default". A second one would get the same name and so
// the same token items, which is why it is refused. The name counts as taken only after
// add_account, as account_for_connect alone does not list it.
TEST_P(TokenStore, RefusesASecondAccountWithoutAnAddressOverADefaultOne) {
  auto first = account_for_connect(*store, provider, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "default");
  ASSERT_TRUE(add_account(*store, provider, *first));
  auto second = account_for_connect(*store, provider, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(),
            "OAuth error: No e-mail address for this account, and an account named default is already connected");
  // An existing default account does not stand in the way of one that has an address.
  EXPECT_EQ(account_for_connect(*store, provider, "someone@example.com"), "someone@example.com");
}

}  // namespace kivo::calendar
