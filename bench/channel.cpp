// The channel's share of a session start. This program is both ends: the monitor (the real
// WorkerSupervisor over a real LauncherServer) starts it again as its network worker, which
// hands decoded POST /auth requests to the real MonitorLink as the worker's HTTP server does and
// times each from that call to its answer. The monitor answers at once: the request's account
// has reached the guessing limit (ten wrong passwords first), so the handler refuses it without
// PAM. The same decoding and handler are then timed in one process, as before the split; the
// difference is what the channel adds.
#include "bench/channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "bench/table.h"
#include "runtime/sandbox.h"
#include "runtime/unique_fd.h"
#include "server/guess_limit.h"
#include "server/launcher_server.h"
#include "server/monitor_link.h"
#include "server/worker_supervisor.h"
#include "support/launch_parts.h"
#include "support/temp_dir.h"

namespace plimo::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kListenFd = 3;
constexpr int kChannelFd = 4;
constexpr char kClient[] = "127.0.0.1";

// No such account: its wrong passwords reach the guessing limit, and nothing ever starts.
std::string requestBody() {
  return nlohmann::json{{"username", "plimo-channel-bench"},
                        {"password", "not-a-password"},
                        {"width", 1600},
                        {"height", 900},
                        {"depth", 24},
                        {"desktop", "xfce4-session"}}
      .dump();
}

server::RequestHeader authHeader() {
  server::RequestHeader h;
  h.method(server::http::verb::post);
  h.target("/auth");
  h.version(11);
  h.set(server::http::field::content_type, "application/json");
  return h;
}

// A body already read, as the worker's server hands it on.
class FixedBody : public server::BodyReader {
 public:
  explicit FixedBody(std::string text) : text_(std::move(text)) {}
  std::expected<std::string, Error> Read() override { return std::move(text_); }
  std::string ClientAddress() const override { return kClient; }

 private:
  std::string text_;
};

int statusOf(const server::Outcome& outcome) {
  const auto* reply = std::get_if<server::Reply>(&outcome);
  return reply ? static_cast<int>(reply->response.result_int()) : 0;
}

// The answers the link gives, in the order they come, with the time each came.
class Answers {
 public:
  struct Came {
    int status = 0;  // 0: the connection would close unanswered
    Clock::time_point at;
  };

  server::Answer Taker() {
    return [this](std::optional<server::Reply> reply) {
      const Came c{reply ? static_cast<int>(reply->response.result_int()) : 0, Clock::now()};
      {
        std::lock_guard lock(mutex_);
        came_.push_back(c);
      }
      cv_.notify_one();
    };
  }

  std::optional<Came> Next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return !came_.empty(); })) return std::nullopt;
    const Came c = came_.front();
    came_.pop_front();
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Came> came_;  // guarded by mutex_
};

// The worker's half ends in a line of the results file; the monitor kills it afterwards.
[[noreturn]] void finish(const UniqueFd& out, const std::string& text) {
  (void)::write(out.Get(), text.data(), text.size());
  for (;;) (void)::poll(nullptr, 0, -1);  // a call the filter allows; pause is not one
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// min / median / p99 / max, in milliseconds.
std::string msText(const Stats& s) {
  return fmt::format("{:.3f} / {:.3f} / {:.3f} / {:.3f} ms", s.min, s.median, s.p99, s.max);
}

}  // namespace

int ChannelWorkerMain(int argc, char** argv) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc < 4 || std::to_string(::getppid()) != argv[2]) return 1;
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
  const UniqueFd out(::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.Valid()) return 1;
  // The real worker's filter: its cost on every call of the channel counts.
  if (Error err = LoadWorkerFilter(kListenFd)) finish(out, "error " + err.Text() + "\n");

  server::MonitorLink link{UniqueFd(kChannelFd)};
  if (link.ReceiveFirstStatus(10s) || link.SendReady()) finish(out, "error no channel\n");
  std::thread reader([&link] { (void)link.Run(); });
  reader.detach();  // it reads until the monitor ends this process

  const server::RequestHeader header = authHeader();
  const std::string text = requestBody();
  Answers answers;
  auto route = [&](std::optional<Clock::time_point>& t0) -> bool {
    FixedBody body(text);
    t0 = Clock::now();
    server::Outcome outcome = link.Route(header, body);
    auto* later = std::get_if<server::Deferred>(&outcome);
    if (later == nullptr) return false;
    (*later)(answers.Taker());
    return true;
  };

  // Wrong passwords at once up to the limit, each held back by PAM's failure delay; from then
  // on the monitor refuses the account without PAM.
  std::optional<Clock::time_point> t0;
  for (std::size_t i = 0; i < server::GuessLimiter::kLimit; ++i) {
    if (!route(t0)) finish(out, "error refused in the worker\n");
  }
  for (std::size_t i = 0; i < server::GuessLimiter::kLimit; ++i) {
    if (!answers.Next(60s)) finish(out, "error no answer to a wrong password\n");
  }
  std::string lines;
  for (int i = 0; i < 2 * kChannelTrips; ++i) {
    if (!route(t0)) finish(out, "error refused in the worker\n");
    const std::optional<Answers::Came> c = answers.Next(10s);
    if (!c) finish(out, "error no answer\n");
    if (i >= kChannelTrips) lines += fmt::format("{} {:.6f}\n", c->status, msBetween(*t0, c->at));
  }
  finish(out, lines + "done\n");
}

void ChannelRows() {
  testing::TempDir dir;
  const std::string results = (dir / "trips").string();
  std::vector<double> trips, local;
  std::vector<int> refusals;  // the statuses that were no 429
  std::string failure;
  {
    // The records of both ends go to standard error, beside the notes, not into the table.
    const UniqueFd table(::dup(STDOUT_FILENO));
    (void)std::fflush(stdout);
    (void)::dup2(STDERR_FILENO, STDOUT_FILENO);
    auto parts = std::make_shared<testing::LaunchParts>();
    server::LauncherServer launcher(testing::SharedService(parts), parts->listener,
                                    SystemCommands());
    {
      // One thread for the checks: PAM calls at once are not safe below pam_unix.
      server::WorkerSupervisor sup(
          launcher, {.address = "127.0.0.1:0", .args = {results}, .handlerThreads = 1});
      Error err = sup.Listen();
      if (!err) err = sup.Start();
      if (err) failure = err.Text();
      std::string got;
      const auto limit = Clock::now() + 120s;
      while (failure.empty() && Clock::now() < limit) {
        std::ifstream in(results);
        got.assign(std::istreambuf_iterator<char>(in), {});
        if (got.ends_with("done\n") || got.starts_with("error ")) break;
        std::this_thread::sleep_for(20ms);
      }
      if (failure.empty() && !got.ends_with("done\n")) failure = got.empty() ? "no results" : got;
      std::istringstream in(got);
      int status = 0;
      double ms = 0;
      while (in >> status >> ms) {
        trips.push_back(ms);
        if (status != 429) refusals.push_back(status);
      }
    }
    // The same in one process, against the same limit, which still refuses the account.
    const server::RequestHeader header = authHeader();
    const std::string text = requestBody();
    for (int i = 0; failure.empty() && i < 2 * kChannelTrips; ++i) {
      FixedBody body(text);
      const auto t0 = Clock::now();
      std::expected<models::AuthData, server::Response> data =
          server::DecodeRequestBody(header, body);
      const int status = data ? statusOf(launcher.HandleDecoded(header, *data, false, kClient))
                              : static_cast<int>(data.error().result_int());
      const auto t1 = Clock::now();
      if (i < kChannelTrips) continue;
      local.push_back(msBetween(t0, t1));
      if (status != 429) refusals.push_back(status);
    }
    (void)::dup2(table.Get(), STDOUT_FILENO);
  }

  const std::string what = fmt::format(
      "channel: POST /auth decoded in the worker to its answer there, through the monitor "
      "({} trips), min/med/p99/max",
      trips.size());
  if (!failure.empty()) {
    Row("start", what, "not measured: " + failure, "-", "-", "<= 1 ms");
    return;
  }
  if (!refusals.empty()) {
    Note(fmt::format("{} answers were not the guessing limit's 429 (the first: {})",
                     refusals.size(), refusals.front()));
  }
  const Stats t = StatsOf(trips);
  const Stats l = StatsOf(local);
  Row("start", what, msText(t), "one process: " + msText(l) + " (decode + handler)",
      RatioText(t.median, l.median), "<= 1 ms");
  Row("start", "channel's share of a start: the round trip less the same work in one process",
      fmt::format("+{:.3f} ms median, +{:.3f} ms p99", t.median - l.median, t.p99 - l.p99), "-",
      "-", "<= 1 ms");
}

}  // namespace plimo::bench
