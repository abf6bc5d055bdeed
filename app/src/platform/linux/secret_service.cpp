// The credential store on the Secret Service (gnome-keyring, KWallet, KeePassXC, ...) through
// libsecret. Each call runs libsecret's blocking form with a cancellable that a watchdog cancels
// once the time limit has passed, so a keyring that never answers cannot hold the caller.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/credentials.h"

namespace kivo::platform {

namespace {

// The deleters in this group need no null check: unique_ptr doesn't call its deleter on an empty
// pointer.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct SchemaUnref {
  void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using SchemaPtr = std::unique_ptr<SecretSchema, SchemaUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;

// Cancels the cancellable when the limit passes before the call is over.
class Watchdog {
 public:
  // The thread starts watching while the object is still being built and uses the raw cancellable,
  // so the cancellable must outlive the watchdog.
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lock(mutex_);
          // The wait gives false only when the limit passed with done_ still unset. The cancel
          // then runs under the mutex, so a finish() arriving at that moment waits until it has
          // been issued.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Watchdog() { finish(); }
  // Ends the watch; true when the limit had passed and the call was cancelled.
  bool finish() {
    {
      // Set under the mutex, so the change can't slip in between the thread's check of done_ and
      // its sleep; otherwise the wake-up would be missed and the join would last until the limit.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // After the join nothing else writes fired_, so it is read without the lock. A second call,
    // such as the destructor's after an explicit finish(), skips the join and gives the same
    // answer.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // mutex, the condition variable and both flags at once.
  std::thread thread_;
};

// Keeps only the schema name and the limit. Each operation builds its own schema and attribute
// table and runs through call(), which adds the time limit and turns a GError into the returned
// error.
class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string schema, std::chrono::milliseconds limit) : schema_(std::move(schema)), limit_(limit) {}

  std::expected<void, SystemError> write(const CredentialAttributes& attributes, std::string_view label,
                                         std::string_view value) override {
    auto schema = make_schema(attributes);
    auto table = make_attributes(attributes);
    // A string_view need not end in a zero byte, but libsecret takes the label as a C string.
    const std::string label_text(label);
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    return call<void>([&](GCancellable* c, GError** e) -> std::expected<void, SystemError> {
      secret_password_storev_binary_sync(schema.get(), table.get(), SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                         secret.get(), c, e);
      // Reports success even if the store failed; call() looks at the GError afterwards and puts
      // the error in its place.
      return {};
    });
  }

  std::expected<std::optional<std::string>, SystemError> read(const CredentialAttributes& attributes) override {
    auto schema = make_schema(attributes);
    auto table = make_attributes(attributes);
    return call<std::optional<std::string>>(
        [&](GCancellable* c, GError** e) -> std::expected<std::optional<std::string>, SystemError> {
          // Null stands for both "no match" and "failed". The empty optional is returned for
          // either, and call() replaces it when an error was set.
          ValuePtr found(secret_password_lookupv_binary_sync(schema.get(), table.get(), c, e));
          if (!found) return std::optional<std::string>{};
          gsize length = 0;
          const gchar* bytes = secret_value_get(found.get(), &length);
          // Copied with its explicit length, so zero bytes inside the value survive, and before
          // found releases the memory that bytes points into.
          return std::optional<std::string>{std::string(bytes, length)};
        });
  }

  std::expected<void, SystemError> remove(const CredentialAttributes& attributes) override {
    auto schema = make_schema(attributes);
    auto table = make_attributes(attributes);
    // FALSE without an error means there was nothing to delete: success as well.
    return call<void>([&](GCancellable* c, GError** e) -> std::expected<void, SystemError> {
      secret_password_clearv_sync(schema.get(), table.get(), c, e);
      return {};
    });
  }

 private:
  SchemaPtr make_schema(const CredentialAttributes& attributes) const {
    HashPtr names(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : attributes) {
      g_hash_table_insert(names.get(), const_cast<gchar*>(name.c_str()),
                          GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
    }
    // Without SECRET_SCHEMA_DONT_MATCH_NAME the schema's name takes part in the match, so items
    // stored under another schema name aren't found or removed.
    return SchemaPtr(secret_schema_newv(schema_.c_str(), SECRET_SCHEMA_NONE, names.get()));
  }

  // The table borrows the strings' pointers and frees none of them, so the attributes must stay
  // alive and unchanged while it is in use.
  static HashPtr make_attributes(const CredentialAttributes& attributes) {
    HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    for (const auto& [name, value] : attributes) {
      g_hash_table_insert(table.get(), const_cast<gchar*>(name.c_str()), const_cast<gchar*>(value.c_str()));
    }
    return table;
  }

  // Runs one blocking libsecret call under a watchdog. The inner scope ends the watch before the
  // error is judged and before the cancellable is released.
  template <class T, class Body>
  std::expected<T, SystemError> call(Body body) const {
    CancellablePtr cancellable(g_cancellable_new());
    GError* raw = nullptr;
    std::expected<T, SystemError> result;
    bool timed_out = false;
    {
      Watchdog watchdog(cancellable.get(), limit_);
      result = body(cancellable.get(), &raw);
      timed_out = watchdog.finish();
    }
    ErrorPtr error(raw);
    if (error) {
      // Both conditions count: a call that succeeded just as the limit passed keeps its result,
      // and one that failed for another reason keeps its own error.
      if (timed_out && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return std::unexpected(SystemError{timeout_text(), static_cast<std::uint32_t>(G_IO_ERROR_TIMED_OUT)});
      }
      return std::unexpected(
          SystemError{error->message ? error->message : "", static_cast<std::uint32_t>(error->code)});
    }
    return result;
  }

  std::string timeout_text() const {
    // Whole seconds read as seconds: 5000 gives "5 s", while 1500 stays "1500 ms".
    if (limit_.count() % 1000 == 0) {
      return fmt::format("The keyring did not answer within {} s", limit_.count() / 1000);
    }
    return fmt::format("The keyring did not answer within {} ms", limit_.count());
  }

  std::string schema_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store(std::string schema, std::chrono::milliseconds limit) {
  return std::make_unique<SecretServiceStore>(std::move(schema), limit);
}

}  // namespace kivo::platform
