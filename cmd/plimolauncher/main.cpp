// The session launcher daemon: start-up, the task group of long-running tasks, readiness and
// shutdown.

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>

#include "config/config.h"
#include "config/options.h"
#include "logger/logger.h"
#include "runtime/child_reaper.h"
#include "runtime/error.h"
#include "runtime/sandbox.h"
#include "runtime/signal_watch.h"
#include "runtime/task_group.h"
#include "runtime/unique_fd.h"
#include "sentry/sentry.h"
#include "server/http_server.h"
#include "server/launcher_server.h"
#include "server/monitor_link.h"
#include "server/routes.h"
#include "server/worker_supervisor.h"
#include "services/launcherservice/launch_service.h"
#include "services/socketlistener/socketlistener.h"
#include "services/utils/account.h"
#include "services/utils/cgroup.h"

namespace plimo {
namespace {

using namespace std::chrono_literals;

constexpr int kDaemonOomScore = -900;

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown";
  }
}

// Descriptors for the connection bound and the rest of the daemon, as far as the hard limit
// allows; no more, since the session programs inherit the soft limit and many of them still
// use select(), which fails on descriptors past 1023.
void raiseOpenFileLimit(std::size_t connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t wanted =
      std::min<rlim_t>(lim.rlim_max, connections + server::kReservedDescriptors);
  if (lim.rlim_cur >= wanted) return;
  lim.rlim_cur = wanted;
  // A failure leaves a smaller bound: the server takes what the limit leaves.
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

// The watched signals, blocked from here on in every thread. Without the watch they keep their
// default action and end the daemon at once.
std::optional<SignalWatch> watchSignals() {
  std::expected<SignalWatch, Error> watch = SignalWatch::Open({SIGTERM, SIGINT, SIGQUIT, SIGHUP});
  if (watch) return std::move(*watch);
  logger::Get().Error().Err(watch.error()).Msg("signals are not watched");
  return std::nullopt;
}

// Waits for the first watched signal, which cancels the root context, or for the group to stop
// by itself. Later signals stay blocked and are swallowed.
void waitForSignal(std::stop_token group, std::optional<SignalWatch>& signals,
                   std::stop_source& root) {
  const auto& log = logger::Get();
  if (!signals) return WaitForStop(group);
  std::expected<int, Error> sig = signals->Next(group);
  if (!sig) {
    if (Is(sig.error(), ErrContextCanceled)) return;
    log.Error().Err(sig.error()).Msg("signals are not watched");
    return WaitForStop(group);
  }
  log.Debug().Str("signal", signalName(*sig)).Msg("signal received");
  root.request_stop();
  log.Debug().Msg("ctx cancel");
}

// systemd's notification socket, taken out of the environment before any thread or program
// starts: the session programs and short commands must not inherit it (every one of them would
// report to systemd on the daemon's behalf, and a failing systemctl does).
std::string takeNotifySocket() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  std::string taken = path ? path : "";
  // Runs first in main, before any thread exists.
  ::unsetenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
  return taken;
}

[[nodiscard]] Error notifySystemd(const std::string& path) {
  if (path.empty()) return New("NOTIFY_SOCKET environment variable not set");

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

// The daemon's leaf in its control group and the session groups beside it; without them the
// sessions run uncontained, and a limit no controller enforces is told at start-up.
std::unique_ptr<services::SessionGroups> setupSessionGroups(const config::Config& cfg) {
  const auto& log = logger::Get();
  // Low enough that the OOM killer takes a session's program first, not the daemon.
  if (Error err = services::ProtectFromOom(kDaemonOomScore)) {
    log.Warn().Err(err).Msg("the daemon's OOM score is not lowered");
  }
  const services::SessionLimits limits{.maxTasks = cfg.SessionMaxTasks,
                                       .maxMemoryMiB = cfg.SessionMaxMemoryMiB};
  std::expected<std::unique_ptr<services::SessionGroups>, Error> groups =
      services::SessionGroups::Setup(services::OwnCgroups(), limits, ::getpid());
  if (!groups) {
    log.Error().Err(groups.error()).Msg("sessions are not contained in control groups");
    if (limits.maxTasks > 0) {
      log.Warn().Str("limit", "session_max_tasks").Msg("the session limit is not enforced");
    }
    if (limits.maxMemoryMiB > 0) {
      log.Warn().Str("limit", "session_max_memory").Msg("the session limit is not enforced");
    }
    return nullptr;
  }
  for (const services::SessionGroups::Unenforced& u : (*groups)->unenforced()) {
    log.Warn()
        .Str("limit", u.limit)
        .Str("reason", u.reason)
        .Msg("the session limit is not enforced");
  }
  log.Debug().Str("cgroup", (*groups)->unifiedBase()).Msg("sessions in control groups");
  return std::move(*groups);
}

// The monitor's side of the HTTP server: the port is bound here and served by the network
// worker, whose requests the monitor answers.
std::shared_ptr<server::WorkerSupervisor> setupServer(server::LauncherServer& launcher,
                                                      const config::Config& cfg, int argc,
                                                      char** argv) {
  const auto& log = logger::Get();
  log.Debug().Msg("starting the http server");
  if (cfg.TlsEnable) log.Debug().Msg("setup server withou tls");
  server::WorkerSupervisor::Options options{
      .address = cfg.SrvAddr,
      .tls = !cfg.TlsEnable,
      .args = std::vector<std::string>(argv + 1, argv + argc),
      .onWorkerEnd = [sentry = cfg.SentryEnable](const Error& end) {
        if (sentry) sentry::CaptureException(end);
      }};
  return std::make_shared<server::WorkerSupervisor>(launcher, std::move(options));
}

// The worker gives up everything before its first thread starts and before it reads a byte
// from the network: what is looked up in files (the account, the time zone) is looked up
// first.
[[nodiscard]] Error enterWorkerSandbox(std::int64_t maxConns) {
  std::expected<services::Account, Error> account =
      services::LookupAccount(std::string(server::kWorkerAccount));
  if (!account) return account.error();
  std::expected<uint32_t, Error> uid = services::parseAccountId(account->Uid);
  std::expected<uint32_t, Error> gid = services::parseAccountId(account->Gid);
  if (!uid || !gid) return New("network worker: account ids unreadable");
  ::tzset();
  // The address space of the sanitizers' shadow memory is far past any data limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr rlim_t kData = 0;
#else
  constexpr rlim_t kData = rlim_t{1} << 30;
#endif
  return EnterSandbox({.uid = *uid,
                       .gid = *gid,
                       .root = std::string(server::kWorkerRoot),
                       .listenFd = 3,
                       .openFiles = static_cast<rlim_t>(maxConns) + server::kReservedDescriptors,
                       .dataBytes = kData,
                       .threads = 64});
}

// The network worker: the TLS, HTTP and body decoding of every client's request, in a process
// of its own; what it decodes goes to the monitor on the channel (descriptor 4), which answers.
// The listening socket is descriptor 3. Ends when the monitor does.
int runWorker(int argc, char** argv) {
  // Dies with the monitor; the parent's id tells whether it has already gone.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (argc < 3 || std::to_string(::getppid()) != argv[2]) return 1;
  (void)::signal(SIGPIPE, SIG_IGN);
  // The monitor has checked the command line; what the worker needs of it is the TLS files,
  // the connection bound and the log level.
  std::expected<config::Options, config::ParseStop> opts =
      config::ParseOptions(std::vector<std::string>(argv + 3, argv + argc));
  if (!opts) return 2;
  const auto& log = logger::Get(opts->debug);

  auto tls = server::LoadKeyPair(opts->tlsCert, opts->tlsKey);
  if (!tls) return 2;
  if (!opts->tlsClientCa.empty()) {
    if (server::RequireClientCertificates(**tls, opts->tlsClientCa)) return 2;
  }
  if (Error err = enterWorkerSandbox(opts->maxConns)) {
    log.Error().Err(err).Msg("network worker: sandbox not entered");
    return 1;
  }
  server::MonitorLink link{UniqueFd(4)};
  server::ServerOptions options{
      .maxConnections = static_cast<std::size_t>(opts->maxConns),
      .listenFd = 3,
      .routed = server::HasRoute,
      .early = [&link](const server::RequestHeader& req) { return link.Admit(req); }};
  if (!opts->tlsOff) options.tls = std::move(*tls);
  server::HttpServer srv(std::move(options),
                         [&link](const server::RequestHeader& req, server::BodyReader& body,
                                 std::stop_token) { return link.Route(req, body); });
  if (Error err = link.ReceiveFirstStatus(std::chrono::seconds(10))) {
    log.Error().Err(err).Msg("network worker: no status from the monitor");
    std::_Exit(1);
  }
  if (Error err = srv.Listen()) {
    log.Error().Err(err).Msg("network worker: listening socket not served");
    std::_Exit(1);
  }
  srv.ServeAsync([](const Error&) {});
  if (Error err = link.SendReady()) std::_Exit(1);
  // What start-up freed (the options, the key files' text) goes back to the system.
  (void)::malloc_trim(0);
  if (Error err = link.Run(); err && !Is(err, server::ErrChannelClosed)) {
    log.Error().Err(err).Msg("network worker: message refused");
  }
  // Nothing of its state is worth an orderly end: the connections close with the process. (An
  // orderly end would also run calls its filter forbids, such as a sanitizer's leak check.)
  std::_Exit(0);
}

// Needs no thread while it serves: the serving ends on the thread that shuts the server down
// (or on the I/O thread, for a failed accept), which reports the task's end.
void httpServerTask(server::WorkerSupervisor& srv, const config::Config& cfg,
                    TaskGroup::Done done) {
  const auto& log = logger::Get();
  log.Debug().Msg(cfg.TlsEnable ? "run http server" : "run https server");
  // Serves the listener main opened; a failed bind is returned here, as its error.
  srv.ServeAsync([done = std::move(done)](const Error& err) {
    const auto& log = logger::Get();
    if (!err) {
      log.Debug().Msg("listenAndServe stop");
    } else {
      log.Error().Err(err).Msg("listenAndServe error");
    }
    done(err);
  });
}

[[nodiscard]] Error listenerTask(std::stop_token group, services::SocketListener& listener) {
  const auto& log = logger::Get();
  if (Error err = listener.RunListener(group)) {
    log.Error().Err(err).Msg("run listener error");
    return err;
  }
  log.Debug().Msg("run listener stop");
  return {};
}

// Runs on the main thread: the signal wait, then the server's shutdown and the end of every
// process the service started.
[[nodiscard]] Error shutdownWatcher(std::stop_token group, std::optional<SignalWatch>& signals,
                                    std::stop_source& root, server::WorkerSupervisor& srv,
                                    services::LaunchService& launcher) {
  waitForSignal(group, signals, root);
  const auto& log = logger::Get();
  // First: a start in progress launches nothing more.
  launcher.Stop();
  log.Debug().Msg("gracefully shuts down the server");
  Error stopped = srv.Shutdown(group);
  if (stopped) log.Error().Err(stopped).Msg("gracefully shuts down the server: error");
  // Also when a request was still active: once its start has ended, nothing of the session
  // may outlive the daemon.
  Error ended = launcher.EndSession();
  if (stopped) return stopped;
  if (ended) return ended;
  log.Debug().Msg("gracefully shuts down the server: succsesfuly");
  return {};
}

int run(int argc, char** argv) {
  // Writes to a vanished peer must fail with EPIPE, not end the daemon.
  // Cannot fail: the signal is valid and may be ignored.
  (void)::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: the child reaper's signalfd must see every SIGCHLD.
  BlockChildSignal();
  const std::string notifySocket = takeNotifySocket();

  // 1. Configuration; a failed distribution detection is logged there and is not fatal.
  std::shared_ptr<const config::Config> cfg = config::ReadConfig(argc, argv);
  raiseOpenFileLimit(cfg->MaxConns);

  // 2. The service logger, before any other component logs.
  const auto& log = logger::Get(cfg->DebugEnable);

  // 3. Error reporting.
  if (cfg->SentryEnable) {
    if (Error err = sentry::Init({.dsn = cfg->SentryDsn, .debug = true,
                                  .tracesSampleRate = 1.0})) {
      log.Fatal().Err(err).Msg("sentry initialization error");
    }
  }

  // Before any session program starts: each is born in its session's group.
  const std::unique_ptr<services::SessionGroups> groups = setupSessionGroups(*cfg);

  // 4. The root context, cancelled only by a watched signal. The signals are blocked before
  // the threads below start, so that none of them takes one.
  std::stop_source root;
  std::optional<SignalWatch> signals = watchSignals();

  // A session program that daemonizes stays below the daemon, where it is found and ended.
  // After the signals are blocked: the reaper's thread starts here.
  if (Error err = Children().Adopt()) {
    log.Error().Err(err).Msg("[PROC MANAGEMENT]:> orphaned session programs are not adopted");
  }

  // 5. The status listener, the launch service and the handler object that holds both.
  auto listener = std::make_shared<services::SocketListener>(
      cfg->SocketPath, services::SocketListener::kHandoverLimit, cfg->FastStart);
  auto service = services::NewLaunchService(listener, cfg, SystemCommands(),
                                            services::kSessionRecordPath, groups.get());
  if (!service) {
    // The exit status still tells of the failure when standard error is gone.
    (void)std::fprintf(stderr, "%s\n", service.error().Text().c_str());
    return 2;
  }
  // Before anything is served: a session that an earlier run left is this run's to end.
  (*service)->TakeOverRecordedSession();
  server::LauncherServer launcher(*service, listener, SystemCommands());

  // 6. The key pair is loaded in both modes, so a broken one is found before it is needed.
  auto tls = server::LoadKeyPair(cfg->TlsCertFile, cfg->TlsKeyFile);
  if (!tls) {
    (void)std::fprintf(stderr, "%s\n", tls.error().Text().c_str());
    return 2;
  }
  // Only clients holding a certificate from the operator's CA are served (set only with TLS).
  if (!cfg->TlsClientCaFile.empty()) {
    if (Error err = server::RequireClientCertificates(**tls, cfg->TlsClientCaFile)) {
      (void)std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 2;
    }
  }
  std::shared_ptr<server::WorkerSupervisor> srv = setupServer(launcher, *cfg, argc, argv);
  (*service)->WatchConnStatus(
      [weak = std::weak_ptr<server::WorkerSupervisor>(srv)](int32_t status) {
        if (auto s = weak.lock()) s->SendConnStatus(status);
      });

  // The worker has its own copy; this one only had to be valid.
  tls->reset();

  // The port is bound before readiness is reported, so a client that comes at READY=1 finds it
  // open, and the worker accepts on it. A failure is the server task's to log and return, like
  // any error of the server.
  Error listenErr = srv->Listen();
  if (!listenErr) listenErr = srv->Start();
  // What start-up freed goes back to the system.
  (void)::malloc_trim(0);

  // 7-8. The task group and its long-running tasks.
  Error groupErr;
  {
    TaskGroup group(root.get_token());
    group.Go("status-sock", [&](std::stop_token st) { return listenerTask(st, *listener); });
    log.Info().Msg("start plimo-launcher");
    group.Start(
        [&](std::stop_token, TaskGroup::Done done) { httpServerTask(*srv, *cfg, std::move(done)); });
    group.Go("user-conn", [&](std::stop_token st) { return (*service)->CheckUserConn(st); });

    // 9. Readiness, as soon as the tasks run; never for a server that could not listen.
    if (!listenErr) {
      if (Error err = notifySystemd(notifySocket)) {
        logger::Default().Fatal().Err(err).Msg("failed to notify systemd");
      }
    }

    // 10. This thread waits for a signal or a failed task and shuts down; then for the group.
    group.RunHere(
        [&](std::stop_token st) { return shutdownWatcher(st, signals, root, *srv, **service); });
    groupErr = group.Wait();
  }
  // Requests still waiting for their streaming server end here, their connections closed, so
  // that nothing of them comes after the last record.
  srv.reset();

  if (groupErr) {
    if (cfg->SentryEnable) {
      sentry::CaptureException(
          Wrapf(groupErr, "server stoped, stoping reason: `{}`", groupErr));
    }
    log.Error().Str("stoping reason", groupErr.Text()).Msg("Server stoped");
  }
  if (cfg->SentryEnable) sentry::CaptureMessage("kavra agent shutdown");
  log.Info().Msg("kavra agent shutdown");
  // Reports still queued would be lost with the process.
  if (cfg->SentryEnable) sentry::Flush(2s);
  return 0;
}

}  // namespace
}  // namespace plimo

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == plimo::server::kWorkerArgument) return plimo::runWorker(argc, argv);
  return plimo::run(argc, argv);
}
