#pragma once
// The user's credential store: small secrets found by their attributes, each with a label that
// the desktop's keyring manager shows. Values are bytes; a missing item is never an error.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system_error.h"

namespace kivo::platform {

// Name and value pairs that select an item. As in the Secret Service, reading and removing also
// select items that carry further attributes besides these; writing replaces the item with these.
using CredentialAttributes = std::vector<std::pair<std::string, std::string>>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates or replaces the item with these attributes.
  virtual std::expected<void, SystemError> write(const CredentialAttributes& attributes, std::string_view label,
                                                 std::string_view value) = 0;
  // The value's bytes, or nullopt when no such item exists.
  virtual std::expected<std::optional<std::string>, SystemError> read(const CredentialAttributes& attributes) = 0;
  // Deletes the items; success also when there was none.
  virtual std::expected<void, SystemError> remove(const CredentialAttributes& attributes) = 0;
};

// The session's Secret Service (the desktop keyring), items of the schema `schema`. Each call
// gives up after `limit`, cancelling what it waits for, and fails with a timed-out error.
std::unique_ptr<CredentialStore> make_system_credential_store(
    std::string schema, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kivo::platform
