/*
 * Starts the two kinds of desktop session, one on a plain Xorg and one on a GPU-backed Xorg. Both
 * starts hold the session lock, take the user, prepare the environment and then launch the X
 * server, the desktop and the streaming server in that order, since the later ones need the
 * display. The plain kind can keep a running desktop for a returning user and restart the
 * streaming side alone; the GPU kind tears down what ran before. User, environment and keep-alive
 * marks live in session_, where the starter and the teardown read them.
 */
#include <chrono>
#include <thread>

#include "config/config.h"
#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "services/hostprep.h"
#include "services/launcherservice.h"
#include "utils/xorgconfig/monitors.h"

namespace plimo::services {
std::expected<Account, Error> LaunchService::takeSessionUser(const models::AuthData& request) {
  std::expected<Account, Error> account = LookupAccount(request.Username);
  if (!account) {
    // One bad request must not end the daemon and orphan a running session.
    logger::Get().Error().Err(account.error()).Msg("failed to get user info");
    return account;
  }
  session_.setUser(*account);
  // Its streaming server reports before the start is over.
  setSessionUid(accountUid(account->Username));
  return account;
}

Error LaunchService::takeSessionEnv(const std::string& userName) {
  std::expected<std::vector<std::string>, Error> env =
      initKavra(commands_, userName, displayNumber);
  // Replaced even on failure: the old session's environment must not outlive it.
  session_.setCustomEnv(env ? std::move(*env) : std::vector<std::string>{});
  if (env) return {};
  logger::Get().Error().Err(env.error()).Msg("set envs failed");
  return env.error();
}

Error LaunchService::StartDesktopSession(pam_handle_t*, const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();

  std::expected<Account, Error> account = takeSessionUser(request);
  if (!account) return account.error();
  enableLinger(commands_, *account);
  if (Error err = starter_.osConfiguration(*account, request)) return err;

  // usrChan still names the former user here; it is replaced at the end of this method, after the
  // teardown has used it.
  if (Error err = closePrevSession(request)) {
    log.Error().Err(err).Msg("close prev session failed");
    return err;
  }

  if (IsSessionActive(request.Username)) {
    if (Error err = continueSession(request)) {
      log.Error().Err(err).Msg("failed to continue session");
      return err;
    }
  } else {
    if (Error err = takeSessionEnv(request.Username)) return err;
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
    // With KeepAlive set, a recorded session stays only for its own user and only if it was marked
    // to be kept: given {user1: true}, user1 continues while user2 causes a teardown. An empty map
    // closes nothing, and without KeepAlive the teardown runs in any case.
    close = it == sessions.end() || !it->second;
  }
  if (!close) return {};
  if (Error err = TerminateAllProcesses()) return err;
  if (Error err = deleteTempFiles()) return err;
  session_.clearSessions();
  return {};
}

Error LaunchService::continueSession(const models::AuthData& request) {
  // The X server and the desktop are left running, so the environment stored at their start is
  // still the right one and is not rebuilt.
  if (Error err = TerminateProcess("plimo-server")) return err;
  if (Error err = TerminateProcess(std::string(kMediaPipeProcName))) {
    return Wrap(gatewayerrors::ErrTerminatePlimoServer, err);
  }
  stepPause();
  return starter_.startPlimo(request.Username);
}

Error LaunchService::runDesktopSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  if (Error err = starter_.startXorg(request)) {
    log.Error().Err(err).Msg("error when start xvfb");
    return err;
  }
  // An error is logged and the start goes on with the desktop.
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
    if (Error err = xorgconfig::SetVirtualMonitors(commands_, session_.customEnv(), request)) {
      log.Error().Err(err).Msg("error when set screen resolution");
    }
  }
  stepPause();
  if (Error err = starter_.startPulseaudio(request.Username)) return err;
  stepPause();
  // Recorded last, so a start that failed above adds no mark for closePrevSession to find.
  session_.setKeepAlive(request.Username, request.KeepAlive);
  return {};
}

Error LaunchService::StartGPUSession(pam_handle_t* tx, const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();

  // The handle is kept so that a later StartAppSession can close this PAM session.
  session_.setTx(tx);
  if (Error err = TerminateAllProcesses()) return err;

  std::expected<Account, Error> account = takeSessionUser(request);
  if (!account) return account.error();
  enableLinger(commands_, *account);
  if (cfg_->Distr == config::kDistrRedOs) {
    if (Error err = makeRunUserDir(*account)) {
      log.Error().Err(err).Msg("failed to create run user dir");
      return err;
    }
  }

  std::vector<std::string> env = CurrentEnvironment();
  // Stored a first time without XAUTHORITY and DISPLAY, because addXAuthCookie runs xauth with the
  // session's environment.
  session_.setCustomEnv(env);
  // Named after the user, wherever the account's home is.
  const std::string xauthority = fmt::format("/home/{}/.Xauthority", request.Username);
  // Has to come before startXorgGPU: it stores the cookie that the server is then started with. An
  // error is logged and the start goes on.
  if (Error err = starter_.addXAuthCookie(*account, xauthority)) {
    log.Error().Err(err).Msgf("Error setting the xauth cookie for display {}", displayNumber);
  }
  env.push_back("XAUTHORITY=" + xauthority);
  env.push_back(fmt::format("DISPLAY=:{}", displayNumber));
  session_.setCustomEnv(std::move(env));

  log.Info().Msg("Starting desktop session with GPU");
  return runDesktopGPUSession(request);
}

Error LaunchService::runDesktopGPUSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  if (Error err = starter_.startXorgGPU(request)) return err;
  stepPause();
  if (Error err = starter_.startDesktop(request)) return err;
  stepPause();
  if (Error err = starter_.startGPUPlimo(request.Username)) return err;
  starter_.waitScreenDaemon();
  if (Error err = starter_.setScreenResolution(request)) {
    log.Error().Err(err).Msg("error when set screen resolution");
  }
  // Set once the programs are up, so the next teardown addresses this user.
  session_.setUsrChan(request.Username);
  return {};
}

}  // namespace plimo::services
