/*
 * Keeps credentials in a map keyed by their sorted attributes, so the order a caller lists them in
 * makes no difference. Reads, writes and removals first sleep for the set latency, then take the
 * lock, then return the scripted error for their kind if there is one, and only then touch the
 * map. The test's own setters, items and put skip the latency and the scripted errors.
 */
#include "platform/fake/fake_credentials.h"

#include <algorithm>
#include <thread>

namespace kivo::platform::fake {

CredentialAttributes FakeCredentialStore::key(CredentialAttributes attributes) {
  std::sort(attributes.begin(), attributes.end());
  return attributes;
}

namespace {

// True when the item carries every attribute of the query; it may carry more. Both sides must be
// sorted, as key leaves them, and an empty query selects every item.
bool selects(const CredentialAttributes& sorted_query, const CredentialAttributes& sorted_item) {
  return std::includes(sorted_item.begin(), sorted_item.end(), sorted_query.begin(), sorted_query.end());
}

}  // namespace

std::expected<void, SystemError> FakeCredentialStore::write(const CredentialAttributes& attributes,
                                                            std::string_view label, std::string_view value) {
  wait();
  std::lock_guard g(mutex_);
  if (write_error_) return std::unexpected(*write_error_);
  items_[key(attributes)] = Item{std::string(label), std::string(value)};
  return {};
}

std::expected<std::optional<std::string>, SystemError> FakeCredentialStore::read(
    const CredentialAttributes& attributes) {
  wait();
  std::lock_guard g(mutex_);
  if (read_error_) return std::unexpected(*read_error_);
  const auto query = key(attributes);
  // Several items can match a partial query; the first in key order wins, and no match is an empty
  // optional, not an error.
  for (const auto& [k, item] : items_) {
    if (selects(query, k)) return std::optional<std::string>{item.value};
  }
  return std::optional<std::string>{};
}

std::expected<void, SystemError> FakeCredentialStore::remove(const CredentialAttributes& attributes) {
  wait();
  std::lock_guard g(mutex_);
  if (remove_error_) return std::unexpected(*remove_error_);
  const auto query = key(attributes);
  std::erase_if(items_, [&](const auto& entry) { return selects(query, entry.first); });
  return {};
}

void FakeCredentialStore::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard g(mutex_);
  latency_ = latency;
}

// Must run before the caller locks, since it takes the same non-recursive mutex itself. The sleep
// comes after unlocking, so calls on other threads can interleave.
void FakeCredentialStore::wait() const {
  std::chrono::milliseconds latency;
  {
    std::lock_guard g(mutex_);
    latency = latency_;
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
}

void FakeCredentialStore::fail_writes(std::optional<SystemError> error) {
  std::lock_guard g(mutex_);
  write_error_ = std::move(error);
}
void FakeCredentialStore::fail_reads(std::optional<SystemError> error) {
  std::lock_guard g(mutex_);
  read_error_ = std::move(error);
}
void FakeCredentialStore::fail_removes(std::optional<SystemError> error) {
  std::lock_guard g(mutex_);
  remove_error_ = std::move(error);
}

std::map<CredentialAttributes, FakeCredentialStore::Item> FakeCredentialStore::items() const {
  std::lock_guard g(mutex_);
  return items_;
}

void FakeCredentialStore::put(const CredentialAttributes& attributes, std::string label, std::string value) {
  std::lock_guard g(mutex_);
  items_[key(attributes)] = Item{std::move(label), std::move(value)};
}

}  // namespace kivo::platform::fake
