// The start benchmark: the time from a session request to its answer, and from the remote
// user's disconnect to the session's end, for desktop and application sessions; with the
// daemon's default options and, in a second column, with the options of --mode-args.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/channel.h"
#include "bench/host.h"
#include "bench/stats.h"
#include "bench/table.h"
#include "server/worker_supervisor.h"

namespace plimo::bench {
namespace {

using namespace plimo::testing;

std::vector<std::string> splitArgs(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

// Pauses the start path sleeps through whatever the outside programs do (bench/README.md):
// desktop: four program starts of 1 s, four 400 ms steps, 1 s after the screen daemon shows;
// application: three program starts of 1 s and three 400 ms steps.
constexpr double kDesktopFixedMs = 4 * 1000 + 4 * 400 + 1000;
constexpr double kAppFixedMs = 3 * 1000 + 3 * 400;
// The status read waits 1 s after the accept; each registered process that still runs then
// costs one 400 ms pause after its SIGTERM.
constexpr double kStatusReadMs = 1000;
constexpr double kTermPauseMs = 400;

// Median start times of one column, desktop and application.
struct StartMedians {
  double desktop = 0, application = 0;
};

// One column of starts. The default column is compared with the fixed pauses; another one
// (`baseline` set) with the default column's medians and the readiness mode's goals.
std::optional<StartMedians> startColumn(Host& host, const Options& opt, const std::string& mode,
                                        const std::vector<std::string>& extra,
                                        const std::optional<StartMedians>& baseline) {
  if (!host.StartDaemon(extra, true)) {
    Row("start", mode, "skipped: the daemon refuses " + fmt::format("{}", fmt::join(extra, " ")),
        "-", "-", "-");
    return std::nullopt;
  }
  struct Kind {
    const char* name;
    const char* target;
    std::string body;
    double fixed;
    const char* goal;
    double StartMedians::*median;
    double fastGoalMs;
  };
  const Kind kinds[] = {
      {"desktop", "/auth", host.DesktopBody(), kDesktopFixedMs, "overhead <= 300 ms",
       &StartMedians::desktop, 2000},
      {"application", "/app", host.AppBody(), kAppFixedMs, "-", &StartMedians::application, 1500}};
  StartMedians medians;
  for (const Kind& k : kinds) {
    std::vector<double> starts, teardowns, gone;
    double teardownRef = 0;
    for (int i = 0; i < opt.runs; ++i) {
      const size_t closed = host.Count("session is closed");
      // With --trace, the first start's log records with the time each one showed up.
      std::jthread tracer;
      if (opt.trace && i == 0) {
        tracer = std::jthread([&host, t0 = Clock::now()](std::stop_token stop) {
          size_t seen = host.LogSize();
          while (!stop.stop_requested()) {
            std::string out = host.LogFrom(seen);
            for (size_t end; (end = out.find('\n')) != std::string::npos; out.erase(0, end + 1)) {
              seen += end + 1;
              auto j = nlohmann::json::parse(out.substr(0, end), nullptr, false);
              if (!j.is_object()) continue;
              std::string msg = j.value("message", "");
              if (j.contains("error")) msg += " (" + j.value("error", "") + ")";
              std::cerr << fmt::format("  {:7.0f} ms  {}\n", MsSince(t0), msg);
            }
            std::this_thread::sleep_for(2ms);
          }
        });
      }
      const RawAnswer a = host.Post(k.target, k.body);
      if (tracer.joinable()) {
        tracer.request_stop();
        tracer.join();
      }
      if (a.status != 200) {
        Note(fmt::format("{} start {} answered {}", k.name, i, a.status));
        host.Clean();
        continue;
      }
      starts.push_back(a.elapsed.count());
      const auto t0 = Clock::now();
      host.Report("USER_DISCONNECTED");
      auto closedMs = host.WaitCount("session is closed", closed + 1, t0);
      if (!closedMs) {
        Note("no teardown after USER_DISCONNECTED");
        host.Clean();
        continue;
      }
      teardowns.push_back(*closedMs);
      // The readiness mode reads a status as soon as it is whole, without the second.
      teardownRef = (baseline ? 0 : kStatusReadMs) +
                    kTermPauseMs * static_cast<double>(host.LastRegistered());
      if (host.WaitSessionGone()) gone.push_back(MsSince(t0));
      host.Clean();
    }
    const Stats s = StatsOf(starts);
    medians.*k.median = s.median;
    const std::string label = fmt::format("{} {} ({} runs)", mode, k.name, starts.size());
    if (baseline) {
      const double ref = (*baseline).*k.median;
      Row("start", label + " POST to 200, min/med/max", Secs(s),
          fmt::format("{:.2f} s default", ref / 1000), RatioText(s.median, ref),
          fmt::format("< {:.1f} s", k.fastGoalMs / 1000));
    } else {
      Row("start", label + " POST to 200, min/med/max", Secs(s),
          fmt::format("{:.2f} s fixed", k.fixed / 1000), RatioText(s.median, k.fixed),
          fmt::format("{}; overhead {:+.0f} ms", k.goal, s.median - k.fixed));
    }
    const Stats t = StatsOf(teardowns);
    Row("start", label + " USER_DISCONNECTED to \"session is closed\"", Secs(t),
        fmt::format("{:.2f} s ({}{} x 0.4 s)", teardownRef / 1000, baseline ? "" : "1 s + ",
                    host.LastRegistered()),
        RatioText(t.median, teardownRef), "-");
    const Stats g = StatsOf(gone);
    Row("start", label + " USER_DISCONNECTED to no process left", Secs(g), "-", "-", "-");
  }
  host.StopDaemon();
  return medians;
}

int benchStart(Host& host, const Options& opt) {
  const auto baseline = startColumn(host, opt, "default", {}, std::nullopt);
  if (baseline && !opt.modeArgs.empty())
    startColumn(host, opt, opt.modeArgs, splitArgs(opt.modeArgs), baseline);
  ChannelRows();
  return 0;
}

}  // namespace
}  // namespace plimo::bench

int main(int argc, char** argv) {
  // Started again by the channel rows' monitor, as its network worker.
  if (argc > 1 && argv[1] == plimo::server::kWorkerArgument) {
    return plimo::bench::ChannelWorkerMain(argc, argv);
  }
  // The channel rows need no session: alone, they need no host either.
  if (argc > 1 && std::string_view(argv[1]) == "--channel-only") {
    plimo::bench::ChannelRows();
    return 0;
  }
  return plimo::bench::BenchMain(argc, argv, "start", plimo::bench::benchStart);
}
