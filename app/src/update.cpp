/*
 * Finds out whether a newer release exists by downloading a JSON manifest and comparing semantic
 * versions. A check first looks at the cached answer; otherwise it fetches and parses the
 * manifest, picks the entry for this platform, drops one whose download is not https, and reports
 * it only if its version ranks above the running one. Successful answers, "no update" included,
 * are cached, while errors are not, so the next call tries again. The mutex guards only the cache
 * and is not held during the request. The free functions at the end share one checker, and so one
 * cache, for the whole process.
 */
#include "update.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "build_settings.h"
#include "kivo_version.h"
#include "network_log.h"
#include "util/files.h"
#include "util/http.h"
#include "util/log.h"

namespace kivo::update {

namespace {

auto logger() { return log::get("kivo_lib::update"); }

// Compares against ASCII directly; std::isdigit has undefined behaviour for negative char values,
// which bytes of non-ASCII text can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// An empty string is not a number, although all_of alone would say yes to it.
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

std::string quoted(char c) { return fmt::format("'{}'", c); }

// One of the three numbers, consumed from the front of `rest`.
std::expected<std::uint64_t, std::string> take_number(std::string_view& rest, std::string_view which) {
  // Counts the leading digits first; `rest` is shortened only on success, so the error texts can
  // still quote its first character.
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) {
    if (rest.empty())
      return std::unexpected(fmt::format("unexpected end of input while parsing {} version number", which));
    return std::unexpected(
        fmt::format("unexpected character {} while parsing {} version number", quoted(rest.front()), which));
  }
  // A single "0" is valid, "01" is not.
  if (n > 1 && rest.front() == '0') {
    return std::unexpected(fmt::format("invalid leading zero in {} version number", which));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
  // The range holds only digits by now, so the way to fail is a value too large for 64 bits:
  // 18446744073709551615 passes, 18446744073709551616 does not.
  if (ec != std::errc() || end != rest.data() + n) {
    return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", which));
  }
  rest.remove_prefix(n);
  return value;
}

// Splits at the dots and checks each piece: "rc.1" gives "rc" and "1". An empty part, "rc..1" and
// "rc." all fail, because each produces an empty piece.
std::expected<std::vector<std::string>, std::string> take_identifiers(std::string_view part, bool pre_release) {
  std::vector<std::string> out;
  const char* what = pre_release ? "pre-release identifier" : "build metadata";
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected(fmt::format("empty identifier segment in {}", what));
    for (char c : id) {
      if (!is_identifier_char(c)) return std::unexpected(fmt::format("unexpected character {} in {}", quoted(c), what));
    }
    // The leading-zero rule holds only for purely numeric pre-release identifiers: "01" is
    // refused, while "0" and "0a" pass, and so does "001" in build metadata.
    if (pre_release && id.size() > 1 && id.front() == '0' && all_digits(id)) {
      return std::unexpected("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    // After a trailing dot `start` equals the length, where substr still gives an empty view, so
    // the next round reports the empty identifier.
    start = dot + 1;
  }
  return out;
}

// Orders two pre-release identifiers. Numbers compare by value, so "9" is below "10"; a number
// ranks below any text, so "1" is below "alpha"; two texts compare byte by byte, which puts
// capitals before small letters.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros: the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // With equal lengths, the order of the digits as text is also their order as numbers, so no
    // conversion is needed and no length can overflow.
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  // An empty `out` marks the first identifier. This relies on identifiers being non-empty, which
  // take_identifiers ensures.
  for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
  return out;
}

// JSON reading of the manifest.
template <class T, class Reader>
json::Decoded<std::map<std::string, T>> read_map(const json::Node& node, Reader item) {
  // One item that cannot be read makes the whole map an error, not just its own key. Should a key
  // occur twice, the later value replaces the earlier one.
  if (!node.is_object()) return std::unexpected(json::invalid_type(node, "a map"));
  std::map<std::string, T> out;
  for (const auto& [key, value] : node.members) {
    auto v = item(value);
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(key, std::move(*v));
  }
  return out;
}

// The url is read as optional here, unlike in PlatformEntry. A release without one is passed over
// by fetch, which then looks in the downloads.
json::Decoded<PlatformRelease> read_platform_release(const json::Node& n) {
  static const std::array<json::Field<PlatformRelease>, 4> fields = {
      json::member("version", &PlatformRelease::version, &json::read_string, true),
      json::member("url", &PlatformRelease::url, &json::read_optional_string),
      json::member("released_at", &PlatformRelease::released_at, &json::read_optional_string),
      json::member("notes", &PlatformRelease::notes, &json::read_optional_string),
  };
  return json::read_record<PlatformRelease>(n, "struct PlatformRelease", fields);
}

json::Decoded<PlatformEntry> read_platform_entry(const json::Node& n) {
  static const std::array<json::Field<PlatformEntry>, 1> fields = {
      json::member("url", &PlatformEntry::url, &json::read_string, true),
  };
  return json::read_record<PlatformEntry>(n, "struct PlatformEntry", fields);
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https:";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

UpdateError fail(UpdateError::Kind kind, std::string detail) { return UpdateError{kind, std::move(detail)}; }

}  // namespace

// Writes the version back in the form parse_semver reads: "1.2.3-rc.1+5" comes out unchanged.
std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

// Strict parser that eats `rest` from the front, so the order of the steps is the grammar. Nothing
// around the version is tolerated: "v1.2.3" fails at 'v' and "1.2" fails at the missing dot after
// the minor number.
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer v;
  std::string_view rest = text;
  // Consumes the dot that must follow the number just read; `after` only names that number in the
  // error text.
  auto dot = [&](std::string_view after) -> std::expected<void, std::string> {
    if (rest.empty())
      return std::unexpected(fmt::format("unexpected end of input while parsing {} version number", after));
    if (rest.front() != '.') {
      return std::unexpected(
          fmt::format("unexpected character {} after {} version number", quoted(rest.front()), after));
    }
    rest.remove_prefix(1);
    return {};
  };
  auto major = take_number(rest, "major");
  if (!major) return std::unexpected(major.error());
  if (auto d = dot("major"); !d) return std::unexpected(d.error());
  auto minor = take_number(rest, "minor");
  if (!minor) return std::unexpected(minor.error());
  if (auto d = dot("minor"); !d) return std::unexpected(d.error());
  auto patch = take_number(rest, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!rest.empty() && rest.front() == '-') {
    rest.remove_prefix(1);
    // The pre-release part ends at the first '+', or at the end when there is none. Later hyphens
    // belong to it: in "1.0.0-a-b+c" the part is "a-b", and "+c" is left for the next step.
    std::string_view part = rest.substr(0, rest.find('+'));
    auto ids = take_identifiers(part, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre_release = std::move(*ids);
    rest.remove_prefix(part.size());
  }
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    // Takes everything that is left, so a second '+' is refused as a character not allowed in an
    // identifier.
    auto ids = take_identifiers(rest, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
    rest = {};
  }
  if (!rest.empty()) {
    return std::unexpected(fmt::format("unexpected character {} after patch version number", quoted(rest.front())));
  }
  return v;
}

// Build metadata plays no part, so 1.0.0+1 and 1.0.0+2 are equal here although their texts differ.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Compares two booleans, where false sorts below true: for 1.0.0-rc.1 against 1.0.0 this is
    // false against true, hence less. Two releases compare equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // When the shared identifiers are all equal, the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

// Text that is not JSON and JSON of the wrong shape both come back as a plain message, which fetch
// reports as a parse error.
std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::unexpected(root.error().to_string());
  static const std::array<json::Field<Manifest>, 5> fields = {
      json::member("version", &Manifest::version, &json::read_string, true),
      json::member("released_at", &Manifest::released_at, &json::read_optional_string),
      json::member("notes", &Manifest::notes, &json::read_optional_string),
      json::field("platforms", &Manifest::platforms,
                  [](const json::Node& n) { return read_map<PlatformRelease>(n, &read_platform_release); }),
      json::field("downloads", &Manifest::downloads,
                  [](const json::Node& n) { return read_map<PlatformEntry>(n, &read_platform_entry); }),
  };
  auto manifest = json::read_record<Manifest>(*root, "struct Manifest", fields);
  if (!manifest) return std::unexpected(manifest.error().to_string());
  return std::move(*manifest);
}

json::Ordered serialize_update_info(const std::optional<UpdateInfo>& info) {
  // No update becomes JSON null rather than an empty object.
  if (!info) return nullptr;
  json::Ordered out = json::Ordered::object();
  out["current"] = info->current;
  out["latest"] = info->latest;
  out["notes"] = json::optional_string(info->notes);
  out["download_url"] = info->download_url;
  out["released_at"] = json::optional_string(info->released_at);
  return out;
}

// For the two version errors `detail` holds the text and the reason, for example "bad current
// version 1.x: unexpected character 'x' while parsing minor version number".
std::string UpdateError::to_string() const {
  switch (kind) {
    case Kind::Client:
      return "client: " + detail;
    case Kind::Fetch:
      return "fetch: " + detail;
    case Kind::ManifestHttp:
      return "manifest HTTP " + detail;
    case Kind::Parse:
      return "parse: " + detail;
    case Kind::BadCurrentVersion:
      return "bad current version " + detail;
    case Kind::BadManifestVersion:
      return "bad manifest version " + detail;
  }
  return detail;
}

UpdateCheckerOptions default_update_options() {
  UpdateCheckerOptions o;
  o.manifest_url = build_settings::kUpdateManifestUrl;
  o.current_version = std::string(kVersion);
  return o;
}

UpdateChecker::UpdateChecker(UpdateCheckerOptions options) : options_(std::move(options)) {
  // A steady clock keeps the cache's age right when the system time is changed. A caller may
  // supply its own clock.
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

// `force` skips only the look into the cache; the fresh answer is still stored for later calls.
// Calls that overlap may each send a request, and the last to finish leaves its answer in the
// cache.
CheckResult UpdateChecker::check_for_update(bool force) {
  if (!force) {
    std::lock_guard g(mutex_);
    if (cache_ && options_.now() - cache_->at < kCacheLifetime) return cache_->result;
  }
  auto result = fetch();
  // This tests for the absence of an error, so an empty answer meaning "no update" is stored too.
  // After an error an earlier entry stays as it was.
  if (result) {
    std::lock_guard g(mutex_);
    // The age counts from the end of the fetch, so a slow request does not use up part of the
    // lifetime.
    cache_ = Cached{*result, options_.now()};
  }
  return result;
}

CheckResult UpdateChecker::fetch() {
  // A certificate file that is named but absent is reported before any request is made; an empty
  // name skips the test.
  if (!options_.ca_file.empty() && !files::exists(options_.ca_file)) {
    return std::unexpected(fail(UpdateError::Kind::Client, "certificate file " + options_.ca_file + " not found"));
  }
  http::Request request;
  request.url = options_.manifest_url;
  request.timeout = options_.timeout;
  request.ca_file = options_.ca_file;
  // From the https manifest address a redirect may lead only to https.
  request.follow_redirects = true;
  // Only an answered request goes into the network log: an attempt that got no answer (no
  // connection, a name that does not resolve) would stay "pending" there for ever.
  request.on_done = [url = options_.manifest_url](std::optional<std::uint16_t> status) {
    if (status) log_network_request(url, std::string(kNetworkPurpose), "GET", status);
  };
  http::Client client;
  auto response = client.send(request);
  // The checks go from the outside in: no answer at all, then an unsuccessful status, then a body
  // that could not be read. The page sent with an error status is therefore never parsed as a
  // manifest.
  if (!response) return std::unexpected(fail(UpdateError::Kind::Fetch, response.error().to_string()));
  if (!response->success())
    return std::unexpected(fail(UpdateError::Kind::ManifestHttp, http::status_text(response->status)));
  if (response->body_error) return std::unexpected(fail(UpdateError::Kind::Parse, response->body_error->to_string()));

  auto manifest = parse_manifest(response->body);
  if (!manifest) return std::unexpected(fail(UpdateError::Kind::Parse, manifest.error()));
  auto current = parse_semver(options_.current_version);
  if (!current) {
    return std::unexpected(
        fail(UpdateError::Kind::BadCurrentVersion, options_.current_version + ": " + current.error()));
  }

  // Brings the two manifest layouts into one shape for the checks below.
  struct Entry {
    std::string version;
    std::string url;
    std::optional<std::string> notes;
    std::optional<std::string> released_at;
  };
  std::optional<Entry> entry;
  const std::string key(kPlatformKey);
  // A platform release with a url wins, with its own version and notes. Otherwise the downloads
  // entry supplies only the url, and the version, notes and date come from the top of the
  // manifest.
  if (auto p = manifest->platforms.find(key); p != manifest->platforms.end() && p->second.url) {
    entry = Entry{p->second.version, *p->second.url, p->second.notes, p->second.released_at};
  } else if (auto d = manifest->downloads.find(key); d != manifest->downloads.end()) {
    entry = Entry{manifest->version, d->second.url, manifest->notes, manifest->released_at};
  }
  // A manifest with nothing for this platform counts as "no update", not as an error.
  if (!entry) return std::optional<UpdateInfo>{};
  // The page opens this address in the browser: only a secure one is offered.
  if (!is_https(entry->url)) {
    logger()->warn("Update manifest offers a download that is not https; ignoring it: {}", entry->url);
    return std::optional<UpdateInfo>{};
  }

  auto latest = parse_semver(entry->version);
  if (!latest)
    return std::unexpected(fail(UpdateError::Kind::BadManifestVersion, entry->version + ": " + latest.error()));
  // Equal and older versions give no update: running 1.2.0, a manifest with 1.2.0-rc.1 or 1.2.0+7
  // offers nothing, while 1.2.1 does.
  if (compare_precedence(*latest, *current) != std::strong_ordering::greater) return std::optional<UpdateInfo>{};
  return std::optional<UpdateInfo>(
      UpdateInfo{current->to_string(), latest->to_string(), entry->notes, entry->url, entry->released_at});
}

CheckResult check_for_update(bool force) {
  // Built on the first call, which C++ makes thread-safe for a local static, and kept until the
  // process ends, so every caller shares its cache.
  static UpdateChecker checker(default_update_options());
  return checker.check_for_update(force);
}

// Has three outcomes: the error as text, an empty optional for "no update", or the update as JSON.
// The empty case returns before serialising, so the caller does not get a JSON null for it.
std::expected<std::optional<json::Ordered>, std::string> check_for_update_json(bool force) {
  auto r = check_for_update(force);
  if (!r) return std::unexpected(r.error().to_string());
  if (!*r) return std::optional<json::Ordered>{};
  return std::optional<json::Ordered>(serialize_update_info(*r));
}

}  // namespace kivo::update
