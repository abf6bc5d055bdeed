/*
 * Works out the application's data folder path afresh on each call, caching nothing here.
 */
#include "app.h"

#include "platform/known_folders.h"

namespace kivo {

std::optional<std::filesystem::path> app_data_dir() {
  auto base = platform::data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace kivo
