#pragma once
// The persistent memory of the calendar integration: each provider's connected accounts and each
// account's OAuth tokens, one credential per token field and one per provider for its account
// list, in the user's credential store (the Secret Service keyring on Linux). Nothing about
// accounts is kept anywhere else.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/events.h"
#include "platform/credentials.h"

namespace kivo::calendar {

// The schema of every calendar credential; attributes "provider", "account" and "key".
inline constexpr std::string_view kCredentialSchema = "com.kivo.recorder.Calendar";
inline constexpr std::string_view kAccountsKey = "Accounts";

inline constexpr std::string_view kAccessTokenKey = "AccessToken";
inline constexpr std::string_view kRefreshTokenKey = "RefreshToken";
inline constexpr std::string_view kExpiresAtKey = "ExpiresAt";
inline constexpr std::string_view kEmailKey = "Email";

// One credential: a token field of one account (account set), or a provider's account list
// (account absent, key "Accounts").
struct CredentialTarget {
  std::string provider;  // the provider word, "Google" or "Microsoft"
  std::optional<std::string> account;
  std::string key;

  // "Kivo/Calendar/{provider}/{account}/{key}" or "Kivo/Calendar/{provider}/Accounts", with '%'
  // and '/' of the account percent-encoded so that no label names another account's item.
  std::string label() const;
  platform::CredentialAttributes attributes() const;
};

CredentialTarget token_target(std::string_view provider, std::string_view account, std::string_view key);
CredentialTarget accounts_target(std::string_view provider);

// Thin wrappers with plain error texts ("CredWriteW failed: " and the system error).
std::expected<void, std::string> cred_write(platform::CredentialStore& store, const CredentialTarget& target,
                                            std::string_view value);
// The value, invalid UTF-8 replaced by U+FFFD; nullopt when the credential does not exist.
std::expected<std::optional<std::string>, std::string> cred_read(platform::CredentialStore& store,
                                                                 const CredentialTarget& target);
// Success also when the credential does not exist.
std::expected<void, std::string> cred_delete(platform::CredentialStore& store, const CredentialTarget& target);

// Token fields; errors are OAuth ("Failed to store token: ...", "Failed to read token: ...").
std::expected<void, CalendarError> store_token(platform::CredentialStore& store, std::string_view provider,
                                               std::string_view account, std::string_view key, std::string_view value);
std::expected<std::optional<std::string>, CalendarError> read_token(platform::CredentialStore& store,
                                                                    std::string_view provider, std::string_view account,
                                                                    std::string_view key);
// Deletes the four token fields, each failure ignored.
void delete_account_tokens(platform::CredentialStore& store, std::string_view provider, std::string_view account);

// The provider's accounts in the order first added; empty when nothing usable is stored.
std::vector<std::string> list_accounts(platform::CredentialStore& store, std::string_view provider);
// Appends the account unless an equal one (letter case counts) is listed, and writes the list
// back. One process-wide lock serialises every change of every list, so two changes at once
// never lose one.
std::expected<void, CalendarError> add_account(platform::CredentialStore& store, std::string_view provider,
                                               std::string_view account);
// Removes every equal entry and writes the list back; an empty list is stored as "[]".
std::expected<void, CalendarError> remove_account(platform::CredentialStore& store, std::string_view provider,
                                                  std::string_view account);

// The account a connect stores its tokens under: the profile's e-mail address, else "default".
// A second connect without an address must not overwrite the tokens of the "default" account
// already connected, so it fails (OAuth) before anything is stored.
inline constexpr std::string_view kDefaultAccount = "default";
std::expected<std::string, CalendarError> account_for_connect(platform::CredentialStore& store,
                                                              std::string_view provider,
                                                              const std::optional<std::string>& email);

}  // namespace kivo::calendar
