// A stand-in for the speaker-identification engine that speaks its real protocol:
//   fake_diarize_server --port N [--models-dir DIR]
// GET /health answers 200 once listening; POST /diarize answers the text of the side file
// "<audio_path>.turns.json" that the test wrote (500 when there is none). Beside itself it keeps
// what a test checks: "starts.log" (one line of arguments per start) and "requests.log" (one
// request body per line). A file "behaviour" beside it may hold "never-ready" (run without
// listening) or "exit" (end at once with status 3).
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void append_line(const fs::path& p, const std::string& line) {
  std::ofstream out(p, std::ios::app | std::ios::binary);
  out << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path dir = self.parent_path();
  int port = 0;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    line += (i > 1 ? " " : "") + std::string(argv[i]);
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  append_line(dir / "starts.log", line);

  const std::string behaviour = read_all(dir / "behaviour");
  if (behaviour.starts_with("exit")) return 3;
  if (behaviour.starts_with("never-ready")) {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (port == 0) {
    std::cerr << "fake_diarize_server: --port is required\n";
    return 2;
  }

  httplib::Server server;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.Post("/diarize", [&](const httplib::Request& req, httplib::Response& res) {
    append_line(dir / "requests.log", req.body);
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("audio_path") || !body["audio_path"].is_string()) {
      res.status = 400;
      res.set_content("audio_path is required", "text/plain");
      return;
    }
    const fs::path turns = body["audio_path"].get<std::string>() + ".turns.json";
    if (!fs::exists(turns)) {
      res.status = 500;
      res.set_content("no turns for " + body["audio_path"].get<std::string>(), "text/plain");
      return;
    }
    res.set_content(read_all(turns), "application/json");
  });
  if (!server.listen("127.0.0.1", port)) {
    std::cerr << "fake_diarize_server: cannot listen on port " << port << "\n";
    return 1;
  }
  return 0;
}
