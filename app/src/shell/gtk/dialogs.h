#pragma once
// The shell's dialogs: the pages' open and save dialogs (whose answers are remembered, since only
// a path this run's own dialog returned may come back from a page), and the message that tells a
// desktop user why the program could not start.
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;

namespace kivo::shell {

// Paths that this run's own dialogs returned; only those may come back from a page.
class DialogMemory {
 public:
  void remember(const std::filesystem::path& p);
  bool contains(const std::filesystem::path& p) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// The error message for a failure that ends the program: `headline` ("Kivo could not start") over
// `detail` (the failure's own text), in a window titled "Kivo".
GtkWidget* fatal_error_dialog(std::string_view headline, std::string_view detail);

// Writes "{headline}: {detail}" to standard error and, when a display can be opened, shows the
// message dialog until the user closes it. A user who started Kivo from the desktop has no
// terminal to read.
void report_fatal_error(std::string_view headline, std::string_view detail);

}  // namespace kivo::shell
