/*
 * Maps each token field of an account, and each provider's account list, to one credential. The
 * token and list functions build a CredentialTarget, the cred_ functions hand its attributes to
 * the store, and their plain error strings are wrapped as OAuth errors on the way up. Changing a
 * list means reading it whole, editing it and writing it back under one mutex; token fields are
 * written without that lock. Tokens and list are separate credentials, so callers have to change
 * both to connect or disconnect an account.
 */
#include "calendar/store.h"

#include <algorithm>
#include <mutex>

#include "util/text.h"

namespace kivo::calendar {

namespace {

// '%' has to be escaped along with '/': otherwise the accounts "a/b" and "a%2Fb" would both read
// "a%2Fb". As it is, the second becomes "a%252Fb". Other characters stay as they are, which keeps
// labels readable.
std::string encode_account(std::string_view account) {
  std::string out;
  out.reserve(account.size());
  for (char c : account) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A local static is created on first use, and C++ makes that creation thread-safe. The mutex is
// not recursive, so code holding it must not call add_account or remove_account.
std::mutex& account_list_mutex() {
  static std::mutex m;
  return m;
}

// Takes no lock itself; add_account and remove_account call it while holding account_list_mutex.
std::expected<void, CalendarError> write_list(platform::CredentialStore& store, std::string_view provider,
                                              const std::vector<std::string>& accounts) {
  if (auto r = cred_write(store, accounts_target(provider), string_list_json(accounts)); !r) {
    return std::unexpected(CalendarError::oauth("Failed to store accounts list: " + r.error()));
  }
  return {};
}

}  // namespace

// The label is only passed along on writing. Reads and deletes find a credential by its
// attributes, so the label plays no part in them.
std::string CredentialTarget::label() const {
  std::string out = "Kivo/Calendar/" + provider + "/";
  if (account) out += encode_account(*account) + "/";
  return out + key;
}

// The account goes in unencoded, since attributes are separate values and need no separator.
// Writing, reading and deleting must all build the same set, or a stored credential would not be
// found again.
platform::CredentialAttributes CredentialTarget::attributes() const {
  platform::CredentialAttributes a{{"provider", provider}};
  if (account) a.emplace_back("account", *account);
  a.emplace_back("key", key);
  return a;
}

CredentialTarget token_target(std::string_view provider, std::string_view account, std::string_view key) {
  return {std::string(provider), std::string(account), std::string(key)};
}

CredentialTarget accounts_target(std::string_view provider) {
  return {std::string(provider), std::nullopt, std::string(kAccountsKey)};
}

std::expected<void, std::string> cred_write(platform::CredentialStore& store, const CredentialTarget& target,
                                            std::string_view value) {
  if (auto r = store.write(target.attributes(), target.label(), value); !r) {
    return std::unexpected("CredWriteW failed: " + r.error().to_string());
  }
  return {};
}

// There are three outcomes: an error, success with an empty optional for a missing credential, and
// success with a value. Callers have to test both layers before using the text.
std::expected<std::optional<std::string>, std::string> cred_read(platform::CredentialStore& store,
                                                                 const CredentialTarget& target) {
  auto r = store.read(target.attributes());
  if (!r) return std::unexpected("CredReadW failed: " + r.error().to_string());
  if (!*r) return std::optional<std::string>{};
  return std::optional<std::string>{text::to_valid_utf8(**r)};
}

std::expected<void, std::string> cred_delete(platform::CredentialStore& store, const CredentialTarget& target) {
  if (auto r = store.remove(target.attributes()); !r) {
    return std::unexpected("CredDeleteW failed: " + r.error().to_string());
  }
  return {};
}

std::expected<void, CalendarError> store_token(platform::CredentialStore& store, std::string_view provider,
                                               std::string_view account, std::string_view key, std::string_view value) {
  if (auto r = cred_write(store, token_target(provider, account, key), value); !r) {
    // The prefixes add up, giving "Failed to store token: CredWriteW failed: " and then the
    // system's text.
    return std::unexpected(CalendarError::oauth("Failed to store token: " + r.error()));
  }
  return {};
}

// A missing field is a success holding nullopt, not an error.
std::expected<std::optional<std::string>, CalendarError> read_token(platform::CredentialStore& store,
                                                                    std::string_view provider, std::string_view account,
                                                                    std::string_view key) {
  auto r = cred_read(store, token_target(provider, account, key));
  if (!r) return std::unexpected(CalendarError::oauth("Failed to read token: " + r.error()));
  return std::move(*r);
}

void delete_account_tokens(platform::CredentialStore& store, std::string_view provider, std::string_view account) {
  // These are the four keys store_connected_account writes. A field added there must be added here
  // too, or it would outlive a disconnect.
  for (auto key : {kAccessTokenKey, kRefreshTokenKey, kExpiresAtKey, kEmailKey}) {
    (void)cred_delete(store, token_target(provider, account, key));
  }
}

std::vector<std::string> list_accounts(platform::CredentialStore& store, std::string_view provider) {
  auto stored = cred_read(store, accounts_target(provider));
  // The first test is for a failed read, the second for a missing credential; the order matters,
  // as *stored exists only after a successful read.
  if (!stored || !*stored) return {};
  return parse_string_list(**stored).value_or(std::vector<std::string>{});
}

// The lock spans both the read and the write; taken for the write alone, two threads could start
// from the same list and the later one would drop the other's entry. The list is written back even
// when the account was already in it.
std::expected<void, CalendarError> add_account(platform::CredentialStore& store, std::string_view provider,
                                               std::string_view account) {
  std::lock_guard lock(account_list_mutex());
  auto accounts = list_accounts(store, provider);
  if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.emplace_back(account);
  return write_list(store, provider, accounts);
}

std::expected<void, CalendarError> remove_account(platform::CredentialStore& store, std::string_view provider,
                                                  std::string_view account) {
  std::lock_guard lock(account_list_mutex());
  auto accounts = list_accounts(store, provider);
  // Removing an account that is not listed changes nothing and still succeeds, provided the write
  // does.
  std::erase(accounts, account);
  return write_list(store, provider, accounts);
}

std::expected<std::string, CalendarError> account_for_connect(platform::CredentialStore& store,
                                                              std::string_view provider,
                                                              const std::optional<std::string>& email) {
  // A known address is used without looking at the list, so connecting the same account again
  // simply renews its tokens.
  if (email) return *email;
  auto accounts = list_accounts(store, provider);
  // Only the nameless case can clash: the first such connect gets "default", and the next is
  // refused while that entry is listed. After a disconnect removes the entry, the name is free
  // again.
  if (std::find(accounts.begin(), accounts.end(), kDefaultAccount) != accounts.end()) {
    return std::unexpected(
        CalendarError::oauth("No e-mail address for this account, and an account named default is already connected"));
  }
  return std::string(kDefaultAccount);
}

}  // namespace kivo::calendar
