// kivo-live: the live recognition engine. Standard input carries audio frames, standard output JSON lines.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "engine.h"

namespace {

using namespace kivo::live_engine;

class StdinSource final : public ByteSource {
 public:
  bool read_exact(std::span<std::byte> into) override {
    return into.empty() || std::fread(into.data(), 1, into.size(), stdin) == into.size();
  }
};

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away makes writes fail, which the engine ignores, instead of ending it mid-flush.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  StdinSource input;
  Output output(write_stdout);
  EngineIo io{input, output, write_stderr, write_stdout, steady_bench_clock()};
  const auto loader = sherpa_model_loader();
  return run_engine(args, io, *loader);
}
