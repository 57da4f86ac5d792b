#include "services/launcherservice/launch_service.h"

#include <security/pam_appl.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "runtime/process.h"
#include "server/gatewayerrors/errors.h"
#include "services/launcherservice/connections.h"
#include "services/launcherservice/x_files.h"
#include "services/launcherservice/xwatcher.h"
#include "services/utils/mediapipe.h"
#include "services/utils/userenv.h"
#include "services/utils/window_fit.h"
#include "utils/xorgconfig/monitors.h"

namespace plimo::services {
namespace {

// The second of the start and the 400 ms pause that the fast start replaces.
constexpr std::chrono::milliseconds kXvfbReadyLimit{1400};

}  // namespace

LaunchService::LaunchService(std::shared_ptr<const config::Config> config, CommandRunner& commands,
                             std::shared_ptr<SocketListener> listener, SessionState& session,
                             ProcessRegistry& registry, ProgramStarter& starter)
    : cfg_(std::move(config)),
      commands_(commands),
      sListener_(std::move(listener)),
      session_(session),
      registry_(registry),
      starter_(starter),
      teardown_(registry, session, commands, *sListener_) {}

void LaunchService::stepPause() const {
  constexpr std::chrono::milliseconds kStepPause{400};
  if (!cfg_->FastStart) std::this_thread::sleep_for(kStepPause);
}

Error LaunchService::CheckUserConn(std::stop_token ctx) {
  return services::CheckUserConn(ctx, sListener_->connQueue, session_, registry_, teardown_);
}

//------------------------------------------------------------------------------------------
// Desktop and GPU sessions.
std::expected<Account, Error> LaunchService::takeSessionUser(const models::AuthData& request) {
  std::expected<Account, Error> account = LookupAccount(request.Username);
  if (!account) {
    // One bad request must not end the daemon and orphan a running session.
    logger::Get().Error().Err(account.error()).Msg("failed to get user info");
    return account;
  }
  session_.setUser(*account);
  return account;
}

void LaunchService::allowReports(const std::string& userName) {
  // Its streaming server reports before the start is over. After the previous session's
  // teardown, which lets only root report.
  sListener_->AllowPeer(accountUid(userName));
}

Error LaunchService::takeSessionEnv(const std::string& userName) {
  std::expected<std::vector<std::string>, Error> env =
      initKavra(commands_, userName, displayNumber);
  if (env) setXAuthority(*env, userXAuthority(userName));
  // Replaced even on failure: the old session's environment must not outlive it.
  session_.setCustomEnv(env ? std::move(*env) : std::vector<std::string>{});
  if (env) return {};
  logger::Get().Error().Err(env.error()).Msg("set envs failed");
  return env.error();
}

void LaunchService::newSessionCookie(const Account& account, const std::string& userName) {
  if (Error err = starter_.addXAuthCookie(account, userXAuthority(userName))) {
    logger::Get().Error().Err(err).Msgf("Error setting the xauth cookie for display {}",
                                        displayNumber);
  }
}

Error LaunchService::StartDesktopSession(pam_handle_t*, const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();
  // The previous session's X watcher and window fitting go before its teardown: the watcher
  // would otherwise take that teardown for its application's end and tear this session down.
  tasks_.StopAll();

  std::expected<Account, Error> account = takeSessionUser(request);
  if (!account) return account.error();
  enableLinger(commands_, *account);
  if (Error err = starter_.osConfiguration(*account, request)) return err;

  if (Error err = closePrevSession(request)) {
    log.Error().Err(err).Msg("close prev session failed");
    return err;
  }
  allowReports(request.Username);

  if (IsSessionActive(request.Username)) {
    if (Error err = continueSession(request)) {
      log.Error().Err(err).Msg("failed to continue session");
      return err;
    }
  } else {
    if (Error err = takeSessionEnv(request.Username)) return err;
    newSessionCookie(*account, request.Username);
    log.Info().Msg("Starting desktop session");
    if (Error err = runDesktopSession(request)) return err;
  }

  session_.setUsrChan(request.Username);
  log.Debug().Json("processes", registry_.Snapshot()).Msg("started processes");
  return {};
}

Error LaunchService::closePrevSession(const models::AuthData& request) {
  const std::map<std::string, bool> sessions = session_.sessions();
  bool close = !request.KeepAlive;
  if (!close && !sessions.empty()) {
    auto it = sessions.find(request.Username);
    close = it == sessions.end() || !it->second;
  }
  if (!close) return {};
  if (Error err = teardown_.TerminateAllProcesses()) return err;
  if (Error err = deleteTempFiles(displayNumber)) return err;
  session_.clearSessions();
  return {};
}

Error LaunchService::continueSession(const models::AuthData& request) {
  if (Error err = teardown_.TerminateProcess("plimo-server")) return err;
  if (Error err = teardown_.TerminateProcess(std::string(kMediaPipeProcName))) {
    return Wrap(gatewayerrors::ErrTerminatePlimoServer, err);
  }
  stepPause();
  return starter_.startPlimo(request.Username);
}

Error LaunchService::runDesktopSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  // Also where no teardown removed stale files: the session must never join another
  // account's server.
  if (Error err = checkDisplayFree(displayNumber)) return err;
  if (Error err = starter_.startXorg(request)) {
    log.Error().Err(err).Msg("error when start xvfb");
    return err;
  }
  if (Error err = starter_.waitXServer()) {
    log.Error().Err(err).Msg("error when waiting X server");
  }
  stepPause();
  if (Error err = starter_.startDesktop(request)) return err;
  stepPause();
  if (Error err = starter_.startPlimo(request.Username)) return err;
  starter_.waitScreenDaemon();
  if (Error err = starter_.setScreenResolution(request)) log.Error().Err(err).Send();
  if (request.Orientation.size() > 1) {
    // xrandr runs as root here: it reads root's own copy of the cookie, never the user's file.
    std::vector<std::string> env = session_.customEnv();
    setXAuthority(env, starter_.serverAuthority());
    if (Error err = xorgconfig::SetVirtualMonitors(commands_, env, request)) {
      log.Error().Err(err).Msg("error when set screen resolution");
    }
  }
  stepPause();
  if (Error err = starter_.startPulseaudio(request.Username)) return err;
  stepPause();
  session_.setKeepAlive(request.Username, request.KeepAlive);
  return {};
}

Error LaunchService::StartGPUSession(pam_handle_t* tx, const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();
  tasks_.StopAll();  // as for the desktop

  session_.setTx(tx);
  if (Error err = teardown_.TerminateAllProcesses()) return err;

  std::expected<Account, Error> account = takeSessionUser(request);
  if (!account) return account.error();
  allowReports(request.Username);
  enableLinger(commands_, *account);
  if (cfg_->Distr == config::kDistrRedOs) {
    if (Error err = makeRunUserDir(*account)) {
      log.Error().Err(err).Msg("failed to create run user dir");
      return err;
    }
  }

  std::vector<std::string> env = CurrentEnvironment();
  session_.setCustomEnv(env);
  newSessionCookie(*account, request.Username);
  setXAuthority(env, userXAuthority(request.Username));
  env.push_back(fmt::format("DISPLAY=:{}", displayNumber));
  session_.setCustomEnv(std::move(env));

  log.Info().Msg("Starting desktop session with GPU");
  return runDesktopGPUSession(request);
}

Error LaunchService::runDesktopGPUSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  if (Error err = checkDisplayFree(displayNumber)) return err;
  if (Error err = starter_.startXorgGPU(request)) return err;
  stepPause();
  if (Error err = starter_.startDesktop(request)) return err;
  stepPause();
  if (Error err = starter_.startGPUPlimo(request.Username)) return err;
  starter_.waitScreenDaemon();
  if (Error err = starter_.setScreenResolution(request)) {
    log.Error().Err(err).Msg("error when set screen resolution");
  }
  session_.setUsrChan(request.Username);
  return {};
}

//------------------------------------------------------------------------------------------
// Application sessions.

Error LaunchService::StartAppSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();
  tasks_.StopAll();  // as for the desktop

  if (pam_handle_t* tx = session_.tx()) {
    ForkHold forks;  // the modules' helpers are theirs to wait for
    if (const int rc = ::pam_close_session(tx, 0); rc != PAM_SUCCESS) {
      log.Error().Err(New(::pam_strerror(tx, rc))).Msg("pam_close_session failed");
    }
  }
  if (Error err = teardown_.TerminateAllProcesses()) return err;
  if (Error err = deleteTempFiles(displayNumber)) return err;

  std::expected<Account, Error> account = takeSessionUser(request);
  if (!account) return account.error();
  allowReports(request.Username);
  // The teardown after the application ends addresses the user whose application it was.
  session_.setUsrChan(request.Username);
  if (cfg_->Distr == config::kDistrRedOs) {
    if (Error err = makeRunUserDir(*account)) {
      log.Error().Err(err).Msg("failed to create run user dir");
      return err;
    }
  }

  if (Error err = takeSessionEnv(request.Username)) return err;
  // The file must hold an entry before Xvfb reads it: xvfb-run goes on when its own xauth run
  // fails, and a server whose file holds none lets every local account in.
  if (Error err = starter_.addXAuthCookie(*account, userXAuthority(request.Username))) {
    log.Error().Err(err).Msgf("Error setting the xauth cookie for display {}", displayNumber);
    return Wrap(gatewayerrors::ErrFailedToStartXServerWithApp, err);
  }
  log.Info().Msg("Starting application session");
  return runAppSession(request);
}

Error LaunchService::runAppSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  if (Error err = checkDisplayFree(displayNumber)) return err;
  if (Error err = starter_.startXvfbScreen(request)) {
    log.Error().Err(err).Msg("error when start xvfb-run");
    return err;
  }
  if (starter_.fastStart()) {
    // Instead of the second and the pause: the streaming server needs the display.
    static_cast<void>(starter_.waitXAccepting(kXvfbReadyLimit));
  }
  stepPause();
  if (Error err = starter_.startPlimo(request.Username)) return err;
  stepPause();
  if (Error err = starter_.startPulseaudio(request.Username)) return err;
  stepPause();
  // xvfb-run puts a cookie of its own in the user's file; it is read as the user.
  CookieSource cookie = [this, user = request.Username]() -> std::optional<XCookie> {
    std::expected<XCookie, Error> got = starter_.readXAuthCookie(user, userXAuthority(user));
    if (got) return *got;
    logger::Get().Warn().Err(got.error()).Msg("no cookie of the display to fit the window with");
    return std::nullopt;
  };
  tasks_.Go([this, cookie = std::move(cookie)](std::stop_token stop) {
    resizer(starter_.displayNumberID(), stop, cookie);
  });
  const ProcessHandle xvfb =
      registry_.FindEntry("xvfb-run").value_or(ProcessRegistry::Entry{}).process;
  tasks_.Go(
      [this, xvfb](std::stop_token stop) { checkXserverActive(stop, xvfb, session_, teardown_); });
  return {};
}

//------------------------------------------------------------------------------------------

namespace {

// The launch service with the parts it works through, in one allocation that lives as long as
// the service is shared.
struct OwnedLaunchService {
  OwnedLaunchService(std::shared_ptr<SocketListener> listener,
                     std::shared_ptr<const config::Config> config, CommandRunner& commands)
      : starter(commands, registry, session, config->Distr, LaunchService::displayNumber,
                config->FastStart),
        service(std::move(config), commands, std::move(listener), session, registry, starter) {}

  SessionState session;
  ProcessRegistry registry;  // after session: pending registrations go first
  ProgramStarter starter;
  LaunchService service;  // last: its tasks end before the parts go
};

}  // namespace

std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config,
    CommandRunner& commands) {
  auto owned =
      std::make_shared<OwnedLaunchService>(std::move(listener), std::move(config), commands);
  return std::shared_ptr<LaunchService>(owned, &owned->service);
}

}  // namespace plimo::services
