#pragma once
// A fresh folder under the system's temporary folder for one benchmark, removed at the end.
#include <filesystem>
#include <random>
#include <string>

namespace kivo::bench {

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    dir = std::filesystem::temp_directory_path() / ("kivo-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

}  // namespace kivo::bench
