// The idle-connection benchmark: what 2,000 idle TLS keep-alive connections cost the daemon,
// beside nginx with TLS, and whether the daemon closes them after its idle timeout.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/host.h"
#include "bench/nginx.h"
#include "bench/sample.h"
#include "bench/table.h"
#include "runtime/unique_fd.h"

namespace plimo::bench {
namespace {

using namespace plimo::testing;

constexpr int kConnections = 2000;

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)>;
using SslPtr = std::unique_ptr<SSL, decltype(&::SSL_free)>;

// Idle here: the handshake is done and one keep-alive request answered, as a broker leaves a
// connection between requests. The client keeps only the socket: its TLS state is dropped
// without a close_notify, so the server sees nothing more.
UniqueFd openIdle(SSL_CTX* ctx, int port) {
  UniqueFd fd(ConnectTcp(port));
  if (!fd.Valid()) return {};
  SslPtr ssl(::SSL_new(ctx), ::SSL_free);
  if (!ssl || ::SSL_set_fd(ssl.get(), fd.Get()) != 1 || ::SSL_connect(ssl.get()) != 1) {
    ::ERR_clear_error();
    return {};
  }
  const std::string req = "GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) <= 0) return {};
  std::string got;
  char buf[1024];
  while (got.find("404 page not found\n") == std::string::npos) {
    const int n = ::SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      ::ERR_clear_error();
      return {};
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

long rssAnonKb(const std::vector<pid_t>& pids) {
  long kb = 0;
  for (pid_t pid : pids) kb += SampleOf(pid).rssAnonKb;
  return kb;
}

struct Cost {
  int opened = 0;
  long beforeKb = 0;
  long afterKb = 0;
  double PerConnectionKb() const {
    return opened == 0 ? 0 : static_cast<double>(afterKb - beforeKb) / opened;
  }
};

// RssAnon of `pids` before and after opening the idle connections, which stay open in `conns`.
Cost measure(SSL_CTX* ctx, int port, const std::vector<pid_t>& pids,
             std::vector<UniqueFd>& conns) {
  // One connection first, so that what the first TLS connection sets up once is not counted.
  conns.push_back(openIdle(ctx, port));
  std::this_thread::sleep_for(500ms);
  Cost cost{.beforeKb = rssAnonKb(pids)};
  conns.clear();
  for (int i = 0; i < kConnections; ++i) {
    UniqueFd fd = openIdle(ctx, port);
    if (!fd.Valid()) break;
    conns.push_back(std::move(fd));
  }
  cost.opened = static_cast<int>(conns.size());
  std::this_thread::sleep_for(1s);
  cost.afterKb = rssAnonKb(pids);
  return cost;
}

// Connections that send a request header built to cost more than its bytes, with a body that
// never comes: held open until the body limit (10 s) or refused at once.
constexpr int kHeavyConnections = 200;

// A TLS connection that has sent `head` and nothing more; the client keeps only the socket.
UniqueFd openWithHead(SSL_CTX* ctx, int port, const std::string& head) {
  UniqueFd fd(ConnectTcp(port));
  if (!fd.Valid()) return {};
  SslPtr ssl(::SSL_new(ctx), ::SSL_free);
  if (!ssl || ::SSL_set_fd(ssl.get(), fd.Get()) != 1 || ::SSL_connect(ssl.get()) != 1 ||
      ::SSL_write(ssl.get(), head.data(), static_cast<int>(head.size())) <= 0) {
    ::ERR_clear_error();
    return {};
  }
  return fd;
}

// RssAnon growth of the daemon over kHeavyConnections connections that each sent `head`.
Cost measureHeads(SSL_CTX* ctx, int port, pid_t pid, const std::string& head) {
  std::vector<UniqueFd> conns;
  conns.push_back(openWithHead(ctx, port, head));
  std::this_thread::sleep_for(500ms);
  Cost cost{.beforeKb = rssAnonKb({pid})};
  for (int i = 0; i < kHeavyConnections; ++i) {
    UniqueFd fd = openWithHead(ctx, port, head);
    if (!fd.Valid()) break;
    conns.push_back(std::move(fd));
  }
  cost.opened = static_cast<int>(conns.size()) - 1;
  std::this_thread::sleep_for(1s);
  cost.afterKb = rssAnonKb({pid});
  return cost;
}

// The costliest header the daemon takes: 100 fields in just under 16 KiB.
std::string largestHead() {
  std::string head = "POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 64\r\n";
  for (int i = 3; i < 100; ++i) head += fmt::format("X-Field-{:02}: {}\r\n", i, std::string(140, 'v'));
  return head + "\r\n";
}

// 64 KiB of the tiniest fields there are, refused with 431 as soon as the bound is passed.
std::string tinyFieldsHead() {
  std::string head = "POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 64\r\n";
  while (head.size() < 65336) head += "a:\r\n";
  return head + "\r\n";
}

std::string costText(const Cost& c) {
  return fmt::format("{:.1f} KiB/conn ({} conns, RssAnon {} -> {})", c.PerConnectionKb(), c.opened,
                     Mib(c.beforeKb), Mib(c.afterKb));
}

int benchIdle(Host& host, const Options&) {
  // The connections' client ends live here, their server ends in the daemon and nginx, which
  // inherit the limit.
  rlimit lim{16384, 16384};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) Note("RLIMIT_NOFILE stays below 16384");
  SslCtxPtr ctx(::SSL_CTX_new(::TLS_client_method()), ::SSL_CTX_free);
  if (!ctx) return 1;
  ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  // Room for all the connections: the bound is not what is measured here.
  if (!host.StartDaemon({"-max_conns", "4096"}, false, /*tls=*/true)) return 1;
  Nginx nginx;
  if (!nginx.Start(Nginx::KeyPair{host.CertFile(), host.KeyFile()})) {
    Note("nginx did not start");
    return 1;
  }
  std::vector<UniqueFd> conns;
  const Cost ref = measure(ctx.get(), nginx.Port(), nginx.Pids(), conns);
  conns.clear();
  const long fdsBefore = SampleOf(host.Pid()).fds;
  const Cost daemon = measure(ctx.get(), host.Port(), {host.Pid()}, conns);
  const auto opened = Clock::now();
  if (ref.opened < kConnections || daemon.opened < kConnections) {
    Note(fmt::format("opened {} to nginx and {} to the daemon", ref.opened, daemon.opened));
  }
  Row("idle", fmt::format("RssAnon per idle TLS keep-alive connection ({})", kConnections),
      costText(daemon), "nginx " + costText(ref),
      RatioText(daemon.PerConnectionKb(), ref.PerConnectionKb()), "<= 1.50x");

  for (const auto& [what, head] :
       // The largest first: memory the other's connections leave behind would hide its cost.
       {std::pair<std::string, std::string>{
            "largest header taken (100 fields, 16 KiB), body never sent", largestHead()},
        {"64 KiB header of tiny fields (431)", tinyFieldsHead()}}) {
    const Cost heavy = measureHeads(ctx.get(), host.Port(), host.Pid(), head);
    Row("idle", fmt::format("RssAnon per connection with a {} ({})", what, kHeavyConnections),
        costText(heavy), "-", "-", "<= 100 KiB/conn");
  }

  // The daemon closes idle connections itself after its idle timeout (75 s by default).
  const auto deadline = opened + 150s;
  long fds = SampleOf(host.Pid()).fds;
  while (fds > fdsBefore + 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    fds = SampleOf(host.Pid()).fds;
  }
  const Sample after = SampleOf(host.Pid());
  Row("idle", "idle connections closed by the daemon",
      fds > fdsBefore + 1
          ? fmt::format("{} descriptors still open after 150 s", fds - fdsBefore)
          : fmt::format("all within {:.0f} s, RssAnon then {}", MsSince(opened) / 1000,
                        Mib(after.rssAnonKb)),
      "-", "-", "75 s (<= 120 s)");
  host.StopDaemon();
  return 0;
}

}  // namespace
}  // namespace plimo::bench

int main(int argc, char** argv) {
  return plimo::bench::BenchMain(argc, argv, "idle", plimo::bench::benchIdle);
}
