/*
 * Implements the shared test helpers: guards that undo their change to the disk or environment
 * when destroyed, small file makers and readers, waits with a time limit, and counts taken from
 * /proc. Most of the file helpers build on write_text(), and those that prepare something throw
 * when they cannot, so a test does not go on with a broken setup.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/http.h"

namespace kivo::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("kivo-test-" + std::to_string(rd()));
    std::error_code ec;
    // False for a folder that already exists, so another run's folder is never taken over; the
    // next number is tried instead.
    if (fs::create_directory(p, ec)) {
      // Resolves links in the temporary path, so it compares equal to paths the code under test
      // has resolved.
      path_ = fs::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the owner's access to the folder, which would keep its content from
  // being removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since setenv may invalidate the pointer. Guards on the same name
  // must end in reverse order to bring back the first value.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {
// A word for the shell, in single quotes.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  // A quote inside closes the word, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

fs::path fake_program(const fs::path& dir, const std::string& name, const fs::path& program,
                      const std::vector<std::pair<std::string, std::string>>& variables) {
  std::string script = "#!/bin/sh\n";
  for (const auto& [variable, value] : variables) script += "export " + variable + "=" + shell_quoted(value) + "\n";
  // exec replaces the shell, so the process the caller started is the program itself and gets its
  // signals and gives its exit status.
  script += "exec " + shell_quoted(program.string()) + " \"$@\"\n";
  const fs::path file = dir / name;
  write_text(file, script);
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  out << text;
}

std::string read_text(const fs::path& file) {
  // A file that cannot be opened reads as empty text, the same as an empty file.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the nine access bits.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Victim::Victim() {
  write_text(file, "keep me");
  // Set outright, so the later check does not depend on the umask.
  fs::permissions(file, fs::perms(0644));
}

void Victim::expect_untouched() const {
  EXPECT_EQ(read_text(file), "keep me");
  EXPECT_EQ(mode_of(file), 0644u);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so it is looked at least once, and one that comes
  // true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& call,
                    const std::function<void()>& unblock) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread runner([&] {
    call();
    done.set_value();
  });
  // The verdict is fixed here, before unblock is first called. unblock is then repeated, because
  // one call may come before the runner has reached its wait. The runner uses this function's
  // locals and must be joined before returning.
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) unblock();
  runner.join();
  return in_time;
}

void make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

void make_sparse_file(const fs::path& path, std::uint64_t size) {
  // Empties the file first, so the truncate below only extends it and leaves a hole.
  write_text(path, "");
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate " + path.string());
}

void release_fifo(const fs::path& path) {
  // Read-write never waits for a partner on Linux.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

namespace {

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  std::error_code ec;
  // A folder that cannot be opened counts as 0, and an error part-way ends the count.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

std::size_t thread_count() { return entries_of("/proc/self/task"); }

// The listing's own descriptor is one of them; it is not counted.
std::size_t descriptor_count() {
  const std::size_t n = entries_of("/proc/self/fd");
  // Keeps a failed listing at 0, where subtracting would wrap round to a huge number.
  return n == 0 ? 0 : n - 1;
}

void wait_until_serving(const std::string& url) {
  // The answer is dropped, so an error status serves as well as a success; the timeout bounds the
  // wait.
  http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(60);
  (void)http::Client().send(request);
}

}  // namespace kivo::testing
