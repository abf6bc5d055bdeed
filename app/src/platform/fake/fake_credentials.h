#pragma once
// An in-memory credential store for tests: items by their attributes (order does not matter),
// with scripted failures.
#include <chrono>
#include <map>
#include <mutex>

#include "platform/credentials.h"

namespace kivo::platform::fake {

class FakeCredentialStore final : public CredentialStore {
 public:
  struct Item {
    std::string label;
    std::string value;
  };

  std::expected<void, SystemError> write(const CredentialAttributes& attributes, std::string_view label,
                                         std::string_view value) override;
  std::expected<std::optional<std::string>, SystemError> read(const CredentialAttributes& attributes) override;
  std::expected<void, SystemError> remove(const CredentialAttributes& attributes) override;

  // The next calls of each kind fail with this error (until cleared with nullopt).
  void fail_writes(std::optional<SystemError> error);
  void fail_reads(std::optional<SystemError> error);
  void fail_removes(std::optional<SystemError> error);

  // Every call first waits this long (outside the store's lock), as a real store's round trip
  // does, so that read-change-write races of callers show.
  void set_latency(std::chrono::milliseconds latency);

  // Every stored item, keyed by its sorted attributes.
  std::map<CredentialAttributes, Item> items() const;
  // Stores raw bytes directly, as another program might have.
  void put(const CredentialAttributes& attributes, std::string label, std::string value);

 private:
  static CredentialAttributes key(CredentialAttributes attributes);

  mutable std::mutex mutex_;
  std::map<CredentialAttributes, Item> items_;
  std::optional<SystemError> write_error_, read_error_, remove_error_;
  std::chrono::milliseconds latency_{0};
  void wait() const;
};

}  // namespace kivo::platform::fake
