// The load benchmark: the daemon's error answers (404, and 409 while a user is connected)
// under wrk, against nginx's fixed 404 in turns.
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/host.h"
#include "bench/nginx.h"
#include "bench/stats.h"
#include "bench/table.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/daemon.h"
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
                 const std::optional<std::string>& script, bool tls = false) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c64", fmt::format("-d{}s", duration),
                                   "--latency"};
  if (script) argv.insert(argv.end(), {"-s", *script});
  argv.push_back(fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, path));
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

// One client's requests in turn on one kept-alive TLS connection, each timed from its write to
// its answer's last byte: what a broker that reuses its connection waits per request.
std::optional<Stats> keepAliveLatency(int port) {
  constexpr int kRequests = 20;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(::SSL_CTX_new(::TLS_client_method()),
                                                          ::SSL_CTX_free);
  UniqueFd fd(ConnectTcp(port));
  if (!ctx || !fd.Valid()) return std::nullopt;
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<SSL, decltype(&::SSL_free)> ssl(::SSL_new(ctx.get()), ::SSL_free);
  if (!ssl || ::SSL_set_fd(ssl.get(), fd.Get()) != 1 || ::SSL_connect(ssl.get()) != 1) {
    ::ERR_clear_error();
    return std::nullopt;
  }
  const std::string req = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> times;
  for (int i = 0; i < kRequests; ++i) {
    const auto t0 = Clock::now();
    if (::SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) <= 0) break;
    std::string got;
    char buf[1024];
    while (got.find("404 page not found\n") == std::string::npos) {
      const int n = ::SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.find("404 page not found\n") == std::string::npos) break;
    times.push_back(MsSince(t0));
  }
  ::ERR_clear_error();
  if (times.size() < kRequests) return std::nullopt;
  return StatsOf(times);
}

// The same 404 over HTTPS: the daemon with TLS against nginx with TLS and the same key pair.
int benchHttps(Host& host, const Options& opt) {
  if (!host.StartDaemon({}, false, /*tls=*/true)) return 1;
  Nginx nginx;
  if (!nginx.Start(Nginx::KeyPair{host.CertFile(), host.KeyFile()})) {
    Note("nginx with TLS did not start");
    return 1;
  }
  std::vector<LoadPair> pairs(kLoadRounds);
  for (LoadPair& p : pairs) {
    p.ref = runWrk(nginx.Port(), "/missing", opt.duration, std::nullopt, true);
    p.daemon = runWrk(host.Port(), "/missing", opt.duration, std::nullopt, true);
  }
  loadRows("daemon 404 over HTTPS, keep-alive", pairs);
  const std::optional<Stats> daemon = keepAliveLatency(host.Port());
  const std::optional<Stats> ref = keepAliveLatency(nginx.Port());
  auto text = [](const std::optional<Stats>& s) {
    return s ? fmt::format("{:.2f} / {:.2f} / {:.2f} ms", s->min, s->median, s->max)
             : std::string("failed");
  };
  Row("load", "one HTTPS keep-alive request at a time (20), min/med/max", text(daemon),
      "nginx " + text(ref), daemon && ref ? RatioText(daemon->median, ref->median) : "-",
      "< 2 ms");
  host.StopDaemon();
  return 0;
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
  return benchHttps(host, opt);
}

}  // namespace
}  // namespace plimo::bench

int main(int argc, char** argv) {
  return plimo::bench::BenchMain(argc, argv, "load", plimo::bench::benchLoad);
}
