// Reads and writes calendar tokens in the session's keyring from a process of its own:
//   kivo_credential_tool LIMIT_MS write PROVIDER ACCOUNT KEY VALUE
//   kivo_credential_tool LIMIT_MS read PROVIDER ACCOUNT KEY      (exit 3: no such token)
//   kivo_credential_tool LIMIT_MS delete PROVIDER ACCOUNT
// Errors go to standard output with exit code 1.
#include <chrono>
#include <cstdio>
#include <string>

#include "calendar/store.h"

int main(int argc, char** argv) {
  using namespace kivo::calendar;
  if (argc < 5) return 2;
  auto store = kivo::platform::make_system_credential_store(std::string(kCredentialSchema),
                                                            std::chrono::milliseconds(std::stoll(argv[1])));
  const std::string command = argv[2];
  if (command == "write" && argc == 7) {
    auto r = store_token(*store, argv[3], argv[4], argv[5], argv[6]);
    if (!r) return std::printf("%s", r.error().to_string().c_str()), 1;
    return 0;
  }
  if (command == "read" && argc == 6) {
    auto r = read_token(*store, argv[3], argv[4], argv[5]);
    if (!r) return std::printf("%s", r.error().to_string().c_str()), 1;
    if (!*r) return 3;
    std::printf("%s", (*r)->c_str());
    return 0;
  }
  if (command == "delete") {
    delete_account_tokens(*store, argv[3], argv[4]);
    return 0;
  }
  return 2;
}
