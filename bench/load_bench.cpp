// The load benchmark: the daemon's error answers (404, and 409 while a user is connected)
// under wrk, against nginx's fixed 404 in turns.
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/host.h"
#include "bench/nginx.h"
#include "bench/stats.h"
#include "bench/table.h"
#include "runtime/process.h"
#include "support/processes.h"

namespace plimo::bench {
namespace {

using namespace plimo::testing;

struct WrkResult {
  double rps = 0;
  double p99ms = 0;
  double p50ms = 0;
  std::string errors;  // wrk's socket errors
  bool ok = false;
};

double toMs(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

WrkResult runWrk(int port, const std::string& path, int duration,
                 const std::optional<std::string>& script) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c64", fmt::format("-d{}s", duration),
                                   "--latency"};
  if (script) argv.insert(argv.end(), {"-s", *script});
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
  WrkResult r;
  auto run = RunCommand({.argv = argv});
  if (!run) {
    Note("wrk: " + run.error().Text());
    return r;
  }
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "50%") r.p50ms = toMs(second);
    if (first == "99%") r.p99ms = toMs(second);
    if (first == "Requests/sec:") r.rps = std::atof(second.c_str()), r.ok = true;
    // Every answer measured here is an error status, so only socket errors are worth a note.
    if (first == "Socket") r.errors += line.substr(line.find_first_not_of(' ')) + "; ";
  }
  return r;
}

// The machine's speed moves by 20-30 % from one run to the next here, so nginx and the daemon
// take turns, and each ratio is the daemon's rate over the nginx run just before it.
constexpr int kLoadRounds = 5;

struct LoadPair {
  WrkResult ref, daemon;
  double Ratio() const { return ref.rps > 0 ? daemon.rps / ref.rps : 0; }
};

std::string wrkText(const WrkResult& r) {
  return fmt::format("{:.0f} req/s, p50 {:.2f} ms, p99 {:.2f} ms{}", r.rps, r.p50ms, r.p99ms,
                     r.errors.empty() ? "" : "; " + r.errors);
}

// The rounds' pair with the median ratio, shown with every round's ratio.
void loadRows(const std::string& what, std::vector<LoadPair> pairs) {
  std::ranges::sort(pairs, {}, &LoadPair::Ratio);
  const LoadPair& mid = pairs[pairs.size() / 2];
  std::string ratios;
  for (const LoadPair& p : pairs)
    ratios += fmt::format("{}{:.2f}x", ratios.empty() ? "" : ", ", p.Ratio());
  Row("load", fmt::format("{}, 64 connections (median of {} rounds)", what, pairs.size()),
      wrkText(mid.daemon), fmt::format("nginx {}", wrkText(mid.ref)),
      fmt::format("{:.2f}x (rounds: {})", mid.Ratio(), ratios), ">= 0.80x, p99 <= 5 ms");
}

int benchLoad(Host& host, const Options& opt) {
  Nginx nginx;
  if (!nginx.Start()) {
    Note("nginx did not start");
    return 1;
  }
  if (!host.StartDaemon({}, false)) return 1;
  auto rounds = [&](const std::string& path, const std::optional<std::string>& script) {
    std::vector<LoadPair> pairs(kLoadRounds);
    for (LoadPair& p : pairs) {
      p.ref = runWrk(nginx.Port(), "/missing", opt.duration, std::nullopt);
      p.daemon = runWrk(host.Port(), path, opt.duration, script);
    }
    return pairs;
  };
  loadRows("daemon 404", rounds("/missing", std::nullopt));

  TempDir scripts;
  const std::string lua = (scripts / "post.lua").string();
  WriteFile(lua,
            "wrk.method = \"POST\"\n"
            "wrk.body = '{\"username\":\"nobody\",\"password\":\"x\"}'\n"
            "wrk.headers[\"Content-Type\"] = \"application/json\"\n");
  host.Report("USER_CONNECTED");
  if (!Eventually([&] { return host.Post("/auth", "{}", 5s).status == 409; }, 10s)) {
    Note("USER_CONNECTED did not turn requests away");
    return 1;
  }
  loadRows("daemon 409 (user connected)", rounds("/auth", lua));
  host.Report("USER_DISCONNECTED");
  host.StopDaemon();
  return 0;
}

}  // namespace
}  // namespace plimo::bench

int main(int argc, char** argv) {
  return plimo::bench::BenchMain(argc, argv, "load", plimo::bench::benchLoad);
}
