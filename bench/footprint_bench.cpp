// The footprint benchmark: the daemon's memory, CPU, threads and descriptors at rest, beside a
// connected session, and after many sessions in a row.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "bench/host.h"
#include "bench/sample.h"
#include "bench/stats.h"
#include "bench/table.h"

namespace plimo::bench {
namespace {

using namespace plimo::testing;

// One observation period. Memory, threads and descriptors are those of its last moment; only the
// CPU figure describes the whole period.
struct Window {
  Sample end;
  double ticksPerMin = 0;
};

Window watch(pid_t pid, int seconds) {
  const Sample a = SampleOf(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Window w{.end = SampleOf(pid)};
  // Scales the ticks spent to one minute: 3 ticks are 3.0 over a 60 s window and 9.0 over a 20 s
  // one.
  w.ticksPerMin = static_cast<double>(w.end.ticks - a.ticks) * 60.0 / seconds;
  return w;
}

void footprintRows(const std::string& when, const Window& w, const char* tickGoal) {
  Row("footprint", when + ": RssAnon (VmRSS)",
      fmt::format("{} ({})", Mib(w.end.rssAnonKb), Mib(w.end.vmRssKb)), "4 MiB goal",
      RatioText(static_cast<double>(w.end.rssAnonKb), 4096), "<= 1.00x");
  Row("footprint", when + ": CPU ticks/min, threads, fds",
      fmt::format("{:.1f}, {}, {}", w.ticksPerMin, w.end.threads, w.end.fds), "-", "-", tickGoal);
}

// Watches one daemon process all the way through: `pid` is read once, and the growth rows compare
// two samples of it, so the daemon must not be restarted in between.
int benchFootprint(Host& host, const Options& opt) {
  if (!host.StartDaemon({}, false)) return 1;
  const pid_t pid = host.Pid();
  std::this_thread::sleep_for(2s);
  footprintRows("idle after start", watch(pid, opt.idle), "0 ticks/min");

  if (host.Post("/app", host.AppBody()).status != 200) {
    Note("the application session did not start");
    return 1;
  }
  host.Report("USER_CONNECTED");
  std::this_thread::sleep_for(2s);
  footprintRows("application session, user connected", watch(pid, opt.idle), "-");
  // Counted before the report goes out, so that a quick teardown is not already part of the count
  // and the wait for one more still ends.
  const size_t closed = host.Count("session is closed");
  host.Report("USER_DISCONNECTED");
  host.WaitCount("session is closed", closed + 1, Clock::now());
  if (!host.WaitSessionGone()) host.Clean();

  std::this_thread::sleep_for(2s);
  // The baseline comes after a first whole session, so what the daemon sets up once for sessions
  // does not show as growth.
  const Sample before = SampleOf(pid);
  int done = 0;
  const auto t0 = Clock::now();
  // Growth that goes on with every session is a leak; growth that levels off is the allocator's.
  for (int i = 0; i < opt.sessions; ++i) {
    done += host.Session("/app", host.AppBody()) ? 1 : 0;
    // 50 sessions give a step of 12 and notes after 12, 24, 36 and 48. With fewer than 4 sessions
    // the division gives 0, and std::max keeps the remainder from dividing by it.
    if ((i + 1) % std::max(1, opt.sessions / 4) == 0) {
      Note(fmt::format("after {} sessions: RssAnon {} KiB", i + 1, SampleOf(pid).rssAnonKb));
    }
  }
  Note(fmt::format("{} of {} sessions in {:.0f} s", done, opt.sessions, MsSince(t0) / 1000));
  std::this_thread::sleep_for(2s);
  const Window after = watch(pid, opt.idle);
  // `done` counts the sessions that succeeded, so failed ones lower the number in the label.
  footprintRows(fmt::format("idle after {} more sessions", done), after, "0 ticks/min");
  Row("footprint", fmt::format("growth over {} sessions: RssAnon", done),
      fmt::format("{:+} KiB ({} -> {})", after.end.rssAnonKb - before.rssAnonKb,
                  Mib(before.rssAnonKb), Mib(after.end.rssAnonKb)),
      "before the run", RatioText(static_cast<double>(after.end.rssAnonKb), before.rssAnonKb),
      "no growth beyond noise");
  Row("footprint", fmt::format("growth over {} sessions: threads, fds", done),
      fmt::format("{} -> {}, {} -> {}", before.threads, after.end.threads, before.fds,
                  after.end.fds),
      "before the run",
      fmt::format("{}, {}", RatioText(after.end.threads, before.threads),
                  RatioText(after.end.fds, before.fds)),
      "1.00x");
  host.StopDaemon();
  return 0;
}

}  // namespace
}  // namespace plimo::bench

int main(int argc, char** argv) {
  return plimo::bench::BenchMain(argc, argv, "footprint", plimo::bench::benchFootprint);
}
