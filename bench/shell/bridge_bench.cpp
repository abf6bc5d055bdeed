// The command bridge of the desktop window, in a real WebKitGTK view on the display of
// scripts/desktop-env.sh. A round trip is page → command → answer in the page; a page that calls
// in a loop sends each call as soon as the last one is answered, so the time between two
// arrivals at the back end is one round trip. Answered at once on the main thread (sync) and
// from a worker thread (async), each beside WebKit's own reply-based message to a handler that
// answers at once, in the same batches: p50 and p95 per call in microseconds, and the ratios.
// And events per second to two windows through the application handle, beside evaluating the
// same script in both views directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "shell_rig.h"

namespace {

using namespace kivo;
using namespace kivo::shell::testing;
using Clock = std::chrono::steady_clock;

constexpr int kCallsPerBatch = 200;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[static_cast<std::size_t>(k)];
}

// Microseconds between consecutive arrivals.
std::vector<double> gaps(const std::vector<Clock::time_point>& arrivals) {
  std::vector<double> out;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    out.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  return out;
}

struct Bridge {
  ShellRig rig;
  asio::thread_pool pool{1};
  std::vector<Clock::time_point> arrivals;  // touched on the main thread only

  Bridge() {
    if (!rig.loaded()) throw std::runtime_error("the test page did not load (is there a display?)");
    rig.extra = [this](std::string_view name, std::string_view args, commands::Responder respond) {
      if (name == "sync") {
        arrivals.push_back(Clock::now());
        respond(std::string(args));
        return true;
      }
      if (name == "async") {
        arrivals.push_back(Clock::now());
        asio::post(pool, [respond, a = std::string(args)] { respond(a); });
        return true;
      }
      return false;
    };
    // WebKit's own round trip, without our layer: a handler that answers at once.
    auto* ucm = webkit_web_view_get_user_content_manager(rig.view());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "baseline", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::baseline",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       static_cast<Bridge*>(data)->arrivals.push_back(Clock::now());
                       webkit_script_message_reply_return_value(reply, value);
                       return TRUE;
                     }),
                     this);
  }

  // One batch of sequential calls made by `call` (a JS expression of `i`); the round trips.
  std::vector<double> batch(const std::string& call) {
    arrivals.clear();
    const auto answer =
        rig.js("for (let i = 0; i < " + std::to_string(kCallsPerBatch) + "; i++) await " + call + "; return true;");
    if (answer != "true") throw std::runtime_error("the page's loop failed: " + answer);
    return gaps(arrivals);
  }
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto& b = bridge();
  std::vector<double> sync, async, base;
  for (auto _ : state) {
    auto s = b.batch("__KIVO__.invoke('sync', {i})");
    auto a = b.batch("__KIVO__.invoke('async', {i})");
    auto w = b.batch("window.webkit.messageHandlers.baseline.postMessage({i})");
    sync.insert(sync.end(), s.begin(), s.end());
    async.insert(async.end(), a.begin(), a.end());
    base.insert(base.end(), w.begin(), w.end());
  }
  const double base50 = percentile(base, 0.5), base95 = percentile(base, 0.95);
  state.counters["sync_p50_us"] = percentile(sync, 0.5);
  state.counters["sync_p95_us"] = percentile(sync, 0.95);
  state.counters["async_p50_us"] = percentile(async, 0.5);
  state.counters["async_p95_us"] = percentile(async, 0.95);
  state.counters["webkit_p50_us"] = base50;
  state.counters["webkit_p95_us"] = base95;
  state.counters["sync_p50_ratio"] = base50 > 0 ? percentile(sync, 0.5) / base50 : 0;
  state.counters["async_p50_ratio"] = base50 > 0 ? percentile(async, 0.5) / base50 : 0;
  state.counters["async_p95_ratio"] = base95 > 0 ? percentile(async, 0.95) / base95 : 0;
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Events per second until both windows heard all of them.
void BM_EventsToTwoWindows(benchmark::State& state) {
  auto& b = bridge();
  auto& shell = *b.rig.shell;
  if (!shell.exists("recording-bar")) {
    if (auto r = shell.create_bar_window("recording-bar.html"); !r || !b.rig.loaded("recording-bar")) {
      state.SkipWithError("the second window did not load");
      return;
    }
  }
  const int n = static_cast<int>(state.range(0));
  const std::string payload = R"({"is_paused":false,"has_video":true,"detected_app":"Zoom"})";
  const std::string script = "window.__KIVO__.__dispatch(\"ping\"," + payload + ");";
  auto heard_all = [&](const char* label) {
    return b.rig.js("return window.heard.length >= " + std::to_string(n), label) == "true";
  };
  auto both_heard = [&] {
    return pump_until([&] { return heard_all("main") && heard_all("recording-bar"); }, std::chrono::seconds(60));
  };
  auto clear = [&] {
    b.rig.js("window.heard = []; return true;", "main");
    b.rig.js("window.heard = []; return true;", "recording-bar");
  };
  auto app = shell.app_handle();
  json::Ordered body = json::Ordered::parse(payload);
  std::vector<double> ours, direct;
  for (auto _ : state) {
    clear();
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) app->emit("ping", body);
    if (!both_heard()) {
      state.SkipWithError("the windows did not hear every event");
      return;
    }
    ours.push_back(n / std::chrono::duration<double>(Clock::now() - start).count());

    clear();
    start = Clock::now();
    for (const char* label : {"main", "recording-bar"}) {
      for (int i = 0; i < n; ++i) {
        webkit_web_view_evaluate_javascript(shell.view(label), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    }
    if (!both_heard()) {
      state.SkipWithError("the windows did not hear every script");
      return;
    }
    direct.push_back(n / std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double ours50 = percentile(ours, 0.5), direct50 = percentile(direct, 0.5);
  state.counters["events_per_s"] = ours50;
  state.counters["direct_per_s"] = direct50;
  state.counters["ratio_to_direct"] = direct50 > 0 ? ours50 / direct50 : 0;
}
BENCHMARK(BM_EventsToTwoWindows)->Arg(1000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
