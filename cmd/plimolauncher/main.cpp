// The session launcher daemon: start-up, the task group of long-running tasks, readiness and
// shutdown.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "config/config.h"
#include "logger/logger.h"
#include "runtime/error.h"
#include "runtime/task_group.h"
#include "runtime/unique_fd.h"
#include "sentry/sentry.h"
#include "server/http_server.h"
#include "server/launcher_server.h"
#include "server/routes.h"
#include "services/launcherservice.h"
#include "services/socketlistener.h"

namespace plimo {
namespace {

using namespace std::chrono_literals;

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGHUP:
      return "hangup";
  }
  return "unknown";
}

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatchedSignals) sigaddset(&set, sig);
  return set;
}

// Many connections must not run the daemon out of descriptors.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void watchSignals(std::stop_token self, std::stop_source root, sigset_t set) {
  const auto& log = logger::Get();
  const timespec tick{0, 200'000'000};
  while (!self.stop_requested()) {
    int sig = ::sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;
    log.Debug().Str("signal", SignalName(sig)).Msg("signal received");
    root.request_stop();
    log.Debug().Msg("ctx cancel");
    return;
  }
}

// The signal watcher: the first watched signal cancels the root context. The signals stay
// blocked in every thread afterwards, so later ones are swallowed.
std::jthread gracefulShutdown(std::stop_source root) {
  sigset_t set = WatchedSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::jthread(watchSignals, std::move(root), set);
}

Error notifySystemd() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return New("NOTIFY_SOCKET environment variable not set");

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = path;
  if (name.size() >= sizeof addr.sun_path) {
    return Wrapf(New("path too long"), "failed to dial unix socket: dial unixgram {}: {}", name,
                 "path too long");
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  if (name.front() == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid() || ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    Error cause = SysError(fmt::format("dial unixgram {}: connect", name), errno);
    return Wrapf(cause, "failed to dial unix socket: {}", cause);
  }
  constexpr std::string_view kReady = "READY=1";
  if (::send(fd.Get(), kReady.data(), kReady.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kReady.size())) {
    Error cause = SysError(fmt::format("write unixgram {}", name), errno);
    return Wrapf(cause, "failed to send READY=1: {}", cause);
  }
  return {};
}

std::unique_ptr<server::HttpServer> setupServer(server::LauncherServer& launcher,
                                                const config::Config& cfg,
                                                std::shared_ptr<boost::asio::ssl::context> tls) {
  const auto& log = logger::Get();
  log.Debug().Msg("starting the http server");
  // The router's 404s and the 409s while a user is connected need no handler thread and no
  // body: the server writes them itself.
  server::ServerOptions options{
      .address = cfg.SrvAddr,
      .routed = server::HasRoute,
      .early = [&launcher](const server::RequestHeader& req) { return launcher.Admit(req); }};
  if (cfg.TlsEnable) {
    log.Debug().Msg("setup server withou tls");
  } else {
    options.tls = std::move(tls);
  }
  return std::make_unique<server::HttpServer>(
      std::move(options),
      [&launcher](const server::RequestHeader& req, server::BodyReader& body,
                  std::stop_token stop) { return launcher.Route(req, body, stop); });
}

Error httpServerTask(server::HttpServer& srv, const config::Config& cfg) {
  const auto& log = logger::Get();
  log.Debug().Msg(cfg.TlsEnable ? "run http server" : "run https server");
  // Serves the listener main opened; a failed bind is returned here, as its error.
  Error err = srv.Serve();
  if (!err) {
    log.Debug().Msg("listenAndServe stop");
    return {};
  }
  log.Error().Err(err).Msg("listenAndServe error");
  return err;
}

Error listenerTask(std::stop_token group, services::SocketListener& listener) {
  const auto& log = logger::Get();
  if (Error err = listener.RunListener(group)) {
    log.Error().Err(err).Msg("run listener error");
    return err;
  }
  log.Debug().Msg("run listener stop");
  return {};
}

Error shutdownWatcher(std::stop_token group, server::HttpServer& srv,
                      services::LaunchService& launcher) {
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, group, [] { return false; });
  }
  const auto& log = logger::Get();
  log.Debug().Msg("gracefully shuts down the server");
  if (Error err = srv.Shutdown(group)) {
    log.Error().Err(err).Msg("gracefully shuts down the server: error");
    return err;
  }
  if (Error err = launcher.TerminateAllProcesses()) return err;
  log.Debug().Msg("gracefully shuts down the server: succsesfuly");
  return {};
}

int run(int argc, char** argv) {
  // Writes to a vanished peer must fail with EPIPE, not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  // 1. Configuration; only the distribution detection can fail, and that is not fatal.
  auto [cfg, cfg_err] = config::ReadConfig(argc, argv);
  if (cfg_err) logger::Default().Error().Err(cfg_err).Send();

  // 2. The service logger, before any other component logs.
  const auto& log = logger::Get(cfg->DebugEnable);

  // 3. Error reporting.
  if (cfg->SentryEnable) {
    if (Error err = sentry::Init({.dsn = cfg->SentryDsn, .debug = true,
                                  .traces_sample_rate = 1.0})) {
      log.Fatal().Err(err).Msg("sentry initialization error");
    }
  }

  // 4. The root context, cancelled only by the signal watcher.
  std::stop_source root;
  std::jthread signal_watcher = gracefulShutdown(root);

  // 5. The status listener, the launch service and the handler object that holds both.
  auto listener = std::make_shared<services::SocketListener>(cfg->SocketPath);
  auto service = services::NewLaunchService(listener, cfg);
  if (!service) {
    std::fprintf(stderr, "%s\n", service.error().Text().c_str());
    return 2;
  }
  server::LauncherServer launcher(*service, listener);

  // 6. The key pair is loaded in both modes, so a broken one is found before it is needed.
  auto tls = server::LoadKeyPair(cfg->TlsCertFile, cfg->TlsKeyFile);
  if (!tls) {
    std::fprintf(stderr, "%s\n", tls.error().Text().c_str());
    return 2;
  }
  std::unique_ptr<server::HttpServer> srv = setupServer(launcher, *cfg, *tls);

  // The port is bound before readiness is reported, so a client that comes at READY=1 finds it
  // open. A failure is the server task's to log and return, like any error of the server.
  const Error listen_err = srv->Listen();

  // 7-8. The task group and its long-running tasks.
  Error group_err;
  {
    TaskGroup group(root.get_token());
    group.Go([&](std::stop_token st) { return listenerTask(st, *listener); });
    log.Info().Msg("start plimo-launcher");
    group.Go([&](std::stop_token) { return httpServerTask(*srv, *cfg); });
    group.Go([&](std::stop_token st) { return shutdownWatcher(st, *srv, **service); });
    group.Go([&](std::stop_token st) { return (*service)->CheckUserConn(st); });

    // 9. Readiness, as soon as the tasks run; never for a server that could not listen.
    if (!listen_err) {
      if (Error err = notifySystemd()) {
        logger::Default().Fatal().Err(err).Msg("failed to notify systemd");
      }
    }

    // 10. Wait for the group.
    group_err = group.Wait();
  }

  if (group_err) {
    if (cfg->SentryEnable) {
      sentry::CaptureException(
          Wrapf(group_err, "server stoped, stoping reason: `{}`", group_err));
    }
    log.Error().Str("stoping reason", group_err.Text()).Msg("Server stoped");
  }
  if (cfg->SentryEnable) sentry::CaptureMessage("kavra agent shutdown");
  log.Info().Msg("kavra agent shutdown");
  // Reports still queued would be lost with the process.
  if (cfg->SentryEnable) sentry::Flush(2s);
  return 0;
}

}  // namespace
}  // namespace plimo

int main(int argc, char** argv) { return plimo::run(argc, argv); }
