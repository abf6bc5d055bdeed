#pragma once
// The update check: reads the release manifest (latest.json) and tells whether a newer release
// exists for this platform. It never downloads anything; the pages open the release's address
// in the browser. Results are kept for six hours so the home view, which asks each time it is
// shown, costs at most one request in that time.
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace kivo::update {

inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::chrono::seconds kCacheLifetime{21'600};
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
inline constexpr std::string_view kNetworkPurpose = "Update check";

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // "1.2.3-beta.1+exp.sha"
  std::string to_string() const;
};

// The error is the reason in words ("unexpected character 'v' ...").
std::expected<SemVer, std::string> parse_semver(std::string_view text);
// Precedence: build metadata takes no part, so "0.1.16+rebuild" equals "0.1.16".
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

struct PlatformRelease {
  std::string version;
  std::optional<std::string> url;
  std::optional<std::string> released_at;
  std::optional<std::string> notes;
};

struct PlatformEntry {
  std::string url;
};

struct Manifest {
  std::string version;
  std::optional<std::string> released_at;
  std::optional<std::string> notes;
  std::map<std::string, PlatformRelease> platforms;
  std::map<std::string, PlatformEntry> downloads;
};

// Unknown keys are ignored; a value of the wrong type refuses the whole manifest.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

struct UpdateInfo {
  std::string current;
  std::string latest;
  std::optional<std::string> notes;
  std::string download_url;
  std::optional<std::string> released_at;
  bool operator==(const UpdateInfo&) const = default;
};

// {current, latest, notes, download_url, released_at} in that order; no update is JSON null.
json::Ordered serialize_update_info(const std::optional<UpdateInfo>& info);

struct UpdateError {
  enum class Kind { Client, Fetch, ManifestHttp, Parse, BadCurrentVersion, BadManifestVersion };
  Kind kind = Kind::Fetch;
  std::string detail;
  // "client: ...", "fetch: ...", "manifest HTTP 404 Not Found", "parse: ...",
  // "bad current version 0.x: ...", "bad manifest version v1: ...".
  std::string to_string() const;
};

// An UpdateInfo when a newer release exists, nothing when none does.
using CheckResult = std::expected<std::optional<UpdateInfo>, UpdateError>;

struct UpdateCheckerOptions {
  std::string manifest_url;                                    // the build's, unless a test names its own
  std::string ca_file;                                         // empty: the system's certificate authorities
  std::string current_version;                                 // the build's version
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::chrono::milliseconds timeout = kRequestTimeout;
};

// The build's manifest address, version and clock.
UpdateCheckerOptions default_update_options();

// Thread-safe: checks may run at once; the cache lock is never held during the request, so the
// last to finish leaves its result in the cache. Blocks for at most the request time limit.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateCheckerOptions options);

  // Unforced: answers from a result less than six hours old, without a request. Only successful
  // checks are cached, forced ones too.
  CheckResult check_for_update(bool force);

 private:
  CheckResult fetch();

  UpdateCheckerOptions options_;
  struct Cached {
    std::optional<UpdateInfo> result;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  std::optional<Cached> cache_;
};

// The process-wide checker on the build's settings; its cache lives as long as the process.
CheckResult check_for_update(bool force);
// The same as the command answers it: the UpdateInfo's JSON, nothing for no update, or the
// error text.
std::expected<std::optional<json::Ordered>, std::string> check_for_update_json(bool force);

}  // namespace kivo::update
