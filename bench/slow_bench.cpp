// The slow-clients benchmark: another client's answer time while 1500 connections trickle or
// hold their requests.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/host.h"
#include "bench/sample.h"
#include "bench/stats.h"
#include "bench/table.h"
#include "runtime/unique_fd.h"
#include "support/raw_http.h"
#include "support/status_socket.h"

namespace plimo::bench {
namespace {

using namespace plimo::testing;

// Probes the daemon every 100 ms for `span` with a 404 and a 400 (a body without a password):
// the answer times in milliseconds.
std::vector<double> probe(const Host& host, std::chrono::milliseconds span,
                          const std::function<void()>& between) {
  std::vector<double> times;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    for (const std::string& req :
         {std::string("GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
          testing::PostRequest("/auth", "{}")}) {
      const testing::RawAnswer a = testing::RawExchange(host.Port(), req, 5s);
      // An exchange that yields no status counts as 5000 ms, the whole timeout given above, so a
      // failed probe raises the maximum instead of dropping out of the figures.
      times.push_back(a.status != 0 ? a.elapsed.count() : 5000.0);
    }
    // Runs on the probing thread but outside the timed exchanges, so its work is not counted in an
    // answer time. An empty function is skipped.
    if (between) between();
    std::this_thread::sleep_for(100ms);
  }
  return times;
}

int benchSlow(Host& host, const Options&) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Room for all of them: what is measured is their cost, not the bound.
  if (!host.StartDaemon({"-max_conns", "2000"}, false)) return 1;
  const Stats calm = StatsOf(probe(host, 2s, nullptr));

  // 500 that trickle their header a byte a second, 500 that never send, 500 that trickle a
  // POST body: all inside the 10 s limits while the probes run.
  std::vector<UniqueFd> headerSlow, silent, bodySlow;
  auto open = [&](std::vector<UniqueFd>& into, int n, const std::string& first) {
    for (int i = 0; i < n; ++i) {
      UniqueFd fd(testing::ConnectTcp(host.Port()));
      if (!fd.Valid()) break;
      if (!first.empty()) testing::WriteAll(fd, first);
      into.push_back(std::move(fd));
    }
  };
  const auto t0 = Clock::now();
  open(headerSlow, 500, "GET /slow HTTP/1.1\r\n");
  open(silent, 500, "");
  open(bodySlow, 500,
       "POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 200\r\n\r\n");
  Note(fmt::format("{} + {} + {} slow connections open in {:.0f} ms", headerSlow.size(),
                   silent.size(), bodySlow.size(), MsSince(t0)));
  auto last = Clock::now();
  auto trickle = [&] {
    if (Clock::now() - last < 1s) return;
    last = Clock::now();
    for (const UniqueFd& fd : headerSlow) testing::WriteAll(fd, "X");
    for (const UniqueFd& fd : bodySlow) testing::WriteAll(fd, " ");
  };
  std::vector<double> times = probe(host, 7s, trickle);
  const double first = times.empty() ? 0 : times.front();
  const Stats loaded = StatsOf(times);
  const long fds = SampleOf(host.Pid()).fds;
  for (auto* list : {&headerSlow, &silent, &bodySlow}) {
    for (UniqueFd& fd : *list) fd = UniqueFd();
  }
  Row("slow", "another client's answer, no slow clients (reference), min/med/max",
      fmt::format("{:.1f} / {:.1f} / {:.1f} ms", calm.min, calm.median, calm.max), "-", "1.00x",
      "-");
  Row("slow",
      fmt::format("another client's answer beside {} + {} + {} slow connections ({} daemon fds)",
                  headerSlow.size(), silent.size(), bodySlow.size(), fds),
      fmt::format("{:.1f} / {:.1f} / {:.1f} ms (first {:.1f} ms)", loaded.min, loaded.median,
                  loaded.max, first),
      fmt::format("{:.1f} ms", calm.median), RatioText(loaded.median, calm.median), "max < 100 ms");
  host.StopDaemon();
  return 0;
}

}  // namespace
}  // namespace plimo::bench

int main(int argc, char** argv) {
  return plimo::bench::BenchMain(argc, argv, "slow", plimo::bench::benchSlow);
}
