/*
 * Runs the update checker against an HTTP server on the loopback interface and checks its answers,
 * errors, caching and log entries. The fixture joins a scripted server, a clock that stands still
 * and a checker bound to both: a test sets the manifest with serve(), calls check_for_update()
 * with or without force, then looks at the result and at how many requests reached the server. The
 * network log is shared between tests, so the fixture clears it first. Version ordering, JSON
 * output and the build's defaults are tested without a server, and the TLS test needs the openssl
 * program.
 */
#include "update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "network_log.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "util/log.h"

namespace kivo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::testing::TempDir;

// The release location on the loopback interface: "/latest.json" answers the scripted manifest
// and status; "/moved" redirects to a plain-http address.
class ReleaseServer {
 public:
  // The order is fixed: handlers first, then the port, then the thread. Once the constructor
  // returns, url() is valid and the server is accepting requests.
  ReleaseServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // Only this address is counted, so a check that goes through "/moved" still adds one.
      ++requests_;
      // The handler runs on a server thread while the test's thread may be in serve(); the lock
      // keeps a body together with its own status.
      std::lock_guard g(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The address is built when the request comes, because the port is not yet known when this
      // handler is registered.
      res.set_header("Location", url());
    });
    // The system picks a free port, so servers can run side by side, as in the refused-connection
    // test.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~ReleaseServer() {
    // The thread stays in listen_after_bind() until stop(), so joining first would hang. Leaving
    // out the join would end the program, as a std::thread must not be destroyed while joinable.
    server_.stop();
    thread_.join();
  }
  // Takes effect from the next request. The status falls back to 200 unless given, so a plain
  // serve(body) also ends an earlier error status.
  void serve(std::string body, int status = 200) {
    std::lock_guard g(mutex_);
    body_ = std::move(body);
    status_ = status;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base() + "/latest.json"; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards body_ and status_. The request count is atomic instead, and port_ is set before the
  // thread starts.
  std::mutex mutex_;
  std::string body_ = "{}";
  int status_ = 200;
  std::atomic<int> requests_{0};
};

// A monotonic clock that moves only when told.
struct VirtualClock {
  // Shared, so that readers handed out earlier see every later advance(). The start lies 1000
  // hours after the epoch, so a default time point is far older than the cache's six hours.
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  std::function<std::chrono::steady_clock::time_point()> reader() const {
    // Captures a copy of the pointer and not `this`, so a checker may keep its reader longer than
    // the VirtualClock it came from.
    return [at = at] { return *at; };
  }
  // Can be const because it changes the time pointed to, not the pointer. There is no lock, so
  // move the clock only between checks.
  void advance(std::chrono::steady_clock::duration d) const { *at += d; }
};

UpdateCheckerOptions options_for(const std::string& url, const VirtualClock& clock) {
  UpdateCheckerOptions o;
  o.manifest_url = url;
  // The expected results are written against this number: 0.1.17 is an update, 0.1.16 is not.
  o.current_version = "0.1.16";
  o.now = clock.reader();
  o.timeout = 5s;
  return o;
}

// A manifest offering `version` for this platform through its downloads table.
std::string offering(const std::string& version) {
  // The version is pasted in without escaping, so it must hold no quotes or backslashes. The key
  // is fixed to linux-x86_64, so the tests built on this expect a checker for that platform.
  return R"({"version":")" + version +
         R"(","notes":"Faster","released_at":"2026-01-02","downloads":{"linux-x86_64":{"url":"https://dl.example/kivo.deb"}}})";
}

// "(no error)" stands for any success, with or without an update, so comparing it with an expected
// error text fails as it should.
std::string error_text(const CheckResult& r) { return r ? std::string("(no error)") : r.error().to_string(); }

// The checker is declared last because it takes the server's address and the clock's reader. Each
// test gets a new fixture and so starts with an empty cache.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { network_log_clear(); }
  ReleaseServer server;
  VirtualClock clock;
  UpdateChecker checker{options_for(server.url(), clock)};
};

TEST_F(UpdateCheck, OffersOnlyAStrictlyNewerVersionAndRefusesMalformedOnes) {
  struct Case {
    const char* version;
    std::optional<const char*> latest;  // nothing: no update
    // The start of the expected error; null means that the check has to succeed.
    const char* error = nullptr;
  };
  // Against 0.1.16: 0.1.17-beta.1 is newer because 17 beats 16 before the suffix counts,
  // 0.1.16-beta.1 is older because a pre-release ranks below its release, and 0.1.16+rebuild is
  // equal because build data does not count. The build data still stays in the version reported,
  // as with 0.2.0+build.7.
  const Case cases[] = {
      {"0.1.16", std::nullopt},
      {"0.1.17", "0.1.17"},
      {"0.1.17-beta.1", "0.1.17-beta.1"},
      {"0.1.16-beta.1", std::nullopt},
      {"0.1.16+rebuild", std::nullopt},
      {"0.2.0+build.7", "0.2.0+build.7"},
      {"v0.1.17", std::nullopt, "bad manifest version v0.1.17: "},
      {"0.1", std::nullopt, "bad manifest version 0.1: "},
  };
  for (const auto& c : cases) {
    server.serve(offering(c.version));
    // Forced, because the clock stands still and the first "no update" would otherwise answer the
    // cases after it from the cache.
    auto r = checker.check_for_update(true);
    if (c.error) {
      ASSERT_FALSE(r) << c.version;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
      EXPECT_EQ(r.error().kind, UpdateError::Kind::BadManifestVersion);
      continue;
    }
    ASSERT_TRUE(r) << c.version << ": " << error_text(r);
    if (!c.latest) {
      EXPECT_FALSE(r->has_value()) << c.version;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.version;
    // The first star opens the result, the second the optional. The fields run current, latest,
    // notes, download address, release date.
    EXPECT_EQ(**r, (UpdateInfo{"0.1.16", *c.latest, "Faster", "https://dl.example/kivo.deb", "2026-01-02"}));
  }
}

TEST(SemVerPrecedence, FollowsTheStandardOrderingChain) {
  // Each step turns on one rule: alpha is below alpha.1 because it has fewer parts, alpha.1 below
  // alpha.beta because numbers rank below words, and beta.2 below beta.11 because numbers are
  // compared as numbers; as text, "11" would come first. The same holds for 2.1.1 and 10.0.0.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "2.0.0",
                         "2.1.0",       "2.1.1",         "10.0.0"};
  // Compares each neighbouring pair in both directions, so an ordering that answers "less"
  // whatever it is given fails too.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = parse_semver(chain[i]), b = parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i] << " / " << chain[i + 1];
    EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_precedence(*b, *a), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
  }
  // Build data has no say in precedence, yet to_string() below must give it back unchanged.
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_EQ(parse_semver("1.2.3-rc.1+exp.sha.5114f85")->to_string(), "1.2.3-rc.1+exp.sha.5114f85");
}

TEST(SemVerParse, RefusesWhatTheStandardForbids) {
  // "01.2.3" and "1.2.3-01" fail for a leading zero in a number. The last one is well formed but
  // larger than 18446744073709551615, the most 64 bits can hold, and must be refused rather than
  // wrap round.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.2.3+a+b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
  // The near misses of the list above: "0a" may start with a zero because it is not a number, and
  // build data such as "001" may have leading zeros.
  for (const char* good : {"0.0.0", "1.2.3-0", "1.2.3-0a", "1.2.3+001", "1.2.3-x-y.7+z-1"}) {
    EXPECT_TRUE(parse_semver(good)) << good;
  }
}

TEST_F(UpdateCheck, APlatformReleaseWithoutAddressFallsBackToTheDownloadsEntry) {
  // Without an address the platform's entry is dropped as a whole: neither its 9.9.9 nor its notes
  // may appear in the answer, which comes from the top level and the downloads table.
  server.serve(R"({"version":"0.1.17","notes":"Manifest notes","released_at":"2026-02-01",
    "platforms":{"linux-x86_64":{"version":"9.9.9","notes":"Release notes"}},
    "downloads":{"linux-x86_64":{"url":"https://dl.example/k.deb"}}})");
  auto r = checker.check_for_update(true);
  ASSERT_TRUE(r && r->has_value()) << error_text(r);
  EXPECT_EQ(**r, (UpdateInfo{"0.1.16", "0.1.17", "Manifest notes", "https://dl.example/k.deb", "2026-02-01"}));
}

TEST_F(UpdateCheck, APlatformReleaseWithAddressIsUsedWithItsOwnNotesOnly) {
  // The top-level 0.1.16 alone would mean no update; the entry's own 0.1.18 decides. Its null
  // notes and absent date stay empty and are not filled from the manifest, and the entry for the
  // other platform is ignored.
  server.serve(R"({"version":"0.1.16","notes":"Manifest notes","released_at":"2026-02-01",
    "platforms":{"linux-x86_64":{"version":"0.1.18","url":"https://dl.example/18.deb","notes":null},
                 "windows-x86_64":{"version":"5.0.0","url":"https://dl.example/w.msi"}}})");
  auto r = checker.check_for_update(true);
  ASSERT_TRUE(r && r->has_value()) << error_text(r);
  EXPECT_EQ(**r, (UpdateInfo{"0.1.16", "0.1.18", std::nullopt, "https://dl.example/18.deb", std::nullopt}));
  // Empty fields are written as null, not left out, so the reader finds the same five keys each
  // time.
  EXPECT_EQ(
      serialize_update_info(*r).dump(),
      R"({"current":"0.1.16","latest":"0.1.18","notes":null,"download_url":"https://dl.example/18.deb","released_at":null})");
}

TEST_F(UpdateCheck, AManifestWithoutAnEntryIsNoUpdateAndIsCached) {
  for (const char* body : {R"({"version":"9.0.0"})", R"({"version":"9.0.0","platforms":{},"downloads":{}})"}) {
    server.serve(body);
    // The count runs on across both bodies, so each round is measured from where it began.
    int before = server.requests();
    // Forced, or the second body would be answered from what the first one left in the cache. The
    // unforced call after it must then add no request.
    auto first = checker.check_for_update(true);
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_FALSE(first->has_value());
    auto again = checker.check_for_update(false);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(server.requests(), before + 1) << body;
  }
}

TEST_F(UpdateCheck, APlainHttpDownloadAddressIsNotOffered) {
  // Has to exist before the check, since the warning is logged during it.
  log::Capture logs;
  server.serve(R"({"version":"1.0.0","downloads":{"linux-x86_64":{"url":"http://dl.example/k.deb"}}})");
  auto r = checker.check_for_update(false);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(logs.contains(log::Level::warn, "kivo_lib::update", "http://dl.example/k.deb"));
  (void)checker.check_for_update(false);
  EXPECT_EQ(server.requests(), 1);  // cached like any other answer
}

TEST_F(UpdateCheck, AnswersFromTheCacheForSixHoursUnlessForced) {
  server.serve(offering("0.1.17"));
  ASSERT_TRUE(checker.check_for_update(false));
  // The server now offers another version, so the version in an answer tells whether it came from
  // the cache or from the server.
  server.serve(offering("0.1.20"));
  clock.advance(kCacheLifetime - 1s);
  auto cached = checker.check_for_update(false);
  ASSERT_TRUE(cached && cached->has_value());
  EXPECT_EQ((*cached)->latest, "0.1.17");
  EXPECT_EQ(server.requests(), 1);

  auto forced = checker.check_for_update(true);
  ASSERT_TRUE(forced && forced->has_value());
  EXPECT_EQ((*forced)->latest, "0.1.20");
  EXPECT_EQ(server.requests(), 2);

  // The forced answer restarted the six hours.
  server.serve(offering("0.1.21"));
  clock.advance(kCacheLifetime - 1s);
  // The forced answer is now one second short of six hours old and still holds. Counted from the
  // first answer almost twelve hours have passed, so without the restart the server would have
  // been asked.
  EXPECT_EQ((*checker.check_for_update(false))->latest, "0.1.20");
  clock.advance(1s);
  // At exactly six hours the answer has expired: the limit itself is no longer fresh.
  EXPECT_EQ((*checker.check_for_update(false))->latest, "0.1.21");
  EXPECT_EQ(server.requests(), 3);
}

TEST_F(UpdateCheck, AnErrorStatusIsReportedLoggedAndNotCached) {
  server.serve("oops", 500);
  auto r = checker.check_for_update(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "manifest HTTP 500 Internal Server Error");
  auto log = network_log_snapshot();
  // An answer with an error status is still an exchange with the server, so it is logged, and only
  // once.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].destination, server.url());
  EXPECT_EQ(log[0].purpose, "Update check");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].status, std::optional<std::uint16_t>(500));

  // A code without a known reason phrase gets a fixed text in its place.
  server.serve("", 599);
  EXPECT_EQ(error_text(checker.check_for_update(false)), "manifest HTTP 599 <unknown status code>");
  server.serve(offering("0.1.17"));
  auto next = checker.check_for_update(false);
  ASSERT_TRUE(next && next->has_value()) << error_text(next);
  // Three unforced checks with the clock standing still made three requests, so neither error was
  // kept.
  EXPECT_EQ(server.requests(), 3);
}

TEST_F(UpdateCheck, ARefusedConnectionIsAFetchErrorAndLeavesNoEntryInTheNetworkLog) {
  std::string url;
  {
    // Started and ended at once to get a port where nothing listens any more, so the connection is
    // refused without a wait.
    ReleaseServer gone;
    url = gone.url();
  }
  UpdateChecker lonely(options_for(url, clock));
  auto r = lonely.check_for_update(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Fetch);
  EXPECT_TRUE(r.error().to_string().starts_with("fetch: ")) << r.error().to_string();
  // No status ever came back, so there is nothing to log, unlike the error status above.
  EXPECT_TRUE(network_log_snapshot().empty());
  // Nothing was cached: the next check tries again, and is not logged either.
  EXPECT_FALSE(lonely.check_for_update(false));
  EXPECT_TRUE(network_log_snapshot().empty());
}

TEST_F(UpdateCheck, AValueOfTheWrongTypeRefusesTheManifest) {
  // One wrong type anywhere spoils the whole manifest, even in a field that is not needed for the
  // answer, such as the notes. A missing version counts the same, whereas missing tables are
  // merely "no update" in the test above.
  for (const char* body : {R"({"version":17})", R"({"version":"1.0.0","platforms":[]})",
                           R"({"version":"1.0.0","downloads":{"linux-x86_64":{"url":5}}})",
                           R"({"version":"1.0.0","notes":false})", R"({"notes":"no version"})", "not json"}) {
    server.serve(body);
    auto r = checker.check_for_update(true);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Parse) << body;
    EXPECT_TRUE(r.error().to_string().starts_with("parse: ")) << r.error().to_string();
  }
}

TEST_F(UpdateCheck, ABadOwnVersionIsReported) {
  auto o = options_for(server.url(), clock);
  o.current_version = "0.1";
  UpdateChecker odd(o);
  // The manifest is a good one, so the error can come only from the checker's own version, which
  // lacks its third number.
  server.serve(offering("0.1.17"));
  EXPECT_TRUE(error_text(odd.check_for_update(true)).starts_with("bad current version 0.1: "));
}

TEST_F(UpdateCheck, FollowsARedirectToTheManifest) {
  UpdateChecker moved(options_for(server.base() + "/moved", clock));
  server.serve(offering("0.1.17"));
  auto r = moved.check_for_update(true);
  ASSERT_TRUE(r && r->has_value()) << error_text(r);
  // The redirect itself is not counted, so this one request is the manifest fetched after
  // following it.
  EXPECT_EQ(server.requests(), 1);
}

TEST(UpdateInfoJson, KeepsItsKeyOrderAndWritesNoUpdateAsNull) {
  EXPECT_EQ(serialize_update_info(std::nullopt).dump(), "null");
  // Compares the text, since that shows the order of keys: an object that sorts them would put
  // download_url before latest.
  EXPECT_EQ(serialize_update_info(UpdateInfo{"0.1.16", "0.2.0", "n", "https://x/y", "2026"}).dump(),
            R"({"current":"0.1.16","latest":"0.2.0","notes":"n","download_url":"https://x/y","released_at":"2026"})");
}

TEST(UpdateDefaults, TheBuildsManifestIsHttpsAndOurVersionIsTheRelease) {
  auto o = default_update_options();
  EXPECT_TRUE(o.manifest_url.starts_with("https://"));
  EXPECT_TRUE(o.manifest_url.ends_with("/latest.json"));
  // Written out by hand, so it has to change with each release. The version in options_for() is
  // separate and can stay.
  EXPECT_EQ(o.current_version, "0.1.16");
}

// A release location over TLS: openssl's own test server, with a certificate authority and a
// server certificate for 127.0.0.1 made here.
class TlsReleaseServer {
 public:
  // Keeps only a reference, so the folder must outlive this server; declare it first, as the test
  // below does.
  explicit TlsReleaseServer(const TempDir& dir) : dir_(dir) {}

  // Returns false if a step fails. url() is complete only after a true result, because the port is
  // not known before.
  bool start(const std::string& manifest) {
    // Runs openssl inside the folder, so the bare file names below resolve there. Failing to
    // start, running over 60 seconds or a non-zero exit all count as failure.
    auto run = [&](std::vector<std::string> args) {
      auto out = platform::run_collect({"openssl", std::move(args), dir_.path()}, 60s);
      return out && out->status.success();
    };
    // Clients match an IP address against this extension of the certificate. It has to be written
    // before the signing step, which reads it through -extfile.
    kivo::testing::write_text(dir_ / "ext", "subjectAltName=IP:127.0.0.1\n");
    kivo::testing::write_text(dir_ / "latest.json", manifest);
    // The order matters: the authority first, then the server's request, then its signing with the
    // authority's key. -nodes leaves the keys without a passphrase, so no step stops to ask for
    // one.
    if (!run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
              "-subj", "/CN=Kivo Test CA"}) ||
        !run({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj",
              "/CN=127.0.0.1"}) ||
        !run({"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
              "srv.pem", "-days", "1", "-extfile", "ext"})) {
      return false;
    }
    platform::SpawnOptions so;
    so.pipe_stdout = true;
    // Port 0 lets the system choose, and -WWW serves files from the working folder, which is how
    // latest.json is found.
    auto child = platform::spawn(
        {"openssl", {"s_server", "-accept", "127.0.0.1:0", "-cert", "srv.pem", "-key", "srv.key", "-WWW"}, dir_.path()},
        so);
    if (!child) return false;
    // Kept as a member so that the process and its pipe outlast start().
    server_ = std::move(*child);
    while (auto line = server_.stdout_pipe().read_line()) {
      if (!*line) return false;
      constexpr std::string_view mark = "ACCEPT 127.0.0.1:";
      if ((*line)->starts_with(mark)) {
        port_ = (*line)->substr(mark.size());
        return true;
      }
    }
    return false;
  }
  std::string url() const { return "https://127.0.0.1:" + port_ + "/latest.json"; }
  fs::path ca() const { return dir_ / "ca.pem"; }

 private:
  const TempDir& dir_;
  platform::ChildProcess server_;
  std::string port_;
};

TEST_F(UpdateCheck, ReadsTheManifestOverTlsTrustingOnlyTheGivenAuthority) {
  TempDir dir;
  TlsReleaseServer tls(dir);
  ASSERT_TRUE(tls.start(offering("0.1.17")));
  auto o = options_for(tls.url(), clock);
  o.ca_file = tls.ca().string();
  auto r = UpdateChecker(o).check_for_update(true);
  ASSERT_TRUE(r && r->has_value()) << error_text(r);
  EXPECT_EQ((*r)->latest, "0.1.17");

  // The same server has just answered, so this failure is down to the certificate: without the
  // test's authority it is not accepted.
  auto untrusted = UpdateChecker(options_for(tls.url(), clock)).check_for_update(true);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, UpdateError::Kind::Fetch) << untrusted.error().to_string();

  // An authority file that cannot be read is an error of its own, with a prefix other than "fetch:
  // ", and the checker does not carry on without it.
  o.ca_file = (dir / "missing.pem").string();
  EXPECT_TRUE(error_text(UpdateChecker(o).check_for_update(true)).starts_with("client: "));
}

}  // namespace
}  // namespace kivo::update
