/*
 * Runs a session made of one application inside its own virtual X display, and ties the
 * window-fitting helpers to this launcher's display. A start first ends the former session and
 * deletes its temporary files, then takes the new user and environment, and then launches
 * xvfb-run, the streaming server and PulseAudio in that order. Two background tasks follow at the
 * end. An error from a launch is returned at once, so the steps after it do not run.
 */
#include <security/pam_appl.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "logger/logger.h"
#include "services/hostprep.h"
#include "services/launcherservice.h"
#include "services/window_fit.h"

namespace plimo::services {
namespace {

// The second of the start and the 400 ms pause that the fast start replaces.
constexpr std::chrono::milliseconds kXvfbReadyLimit{1400};

}  // namespace

Error LaunchService::StartAppSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();

  if (pam_handle_t* tx = session_.tx()) {
    // A failed close is only logged, so the old session's processes are still ended below.
    if (const int rc = ::pam_close_session(tx, 0); rc != PAM_SUCCESS) {
      log.Error().Err(New(::pam_strerror(tx, rc))).Msg("pam_close_session failed");
    }
  }
  // Has to run before setUsrChan below: the teardown reads that name for its pkill, and it must
  // still be the former user's.
  if (Error err = TerminateAllProcesses()) return err;
  if (Error err = deleteTempFiles()) return err;

  std::expected<Account, Error> account = takeSessionUser(request);
  if (!account) return account.error();
  // The teardown after the application ends addresses the user whose application it was.
  session_.setUsrChan(request.Username);
  if (cfg_->Distr == config::kDistrRedOs) {
    if (Error err = makeRunUserDir(*account)) {
      log.Error().Err(err).Msg("failed to create run user dir");
      return err;
    }
  }

  if (Error err = takeSessionEnv(request.Username)) return err;
  log.Info().Msg("Starting application session");
  return runAppSession(request);
}

Error LaunchService::runAppSession(const models::AuthData& request) {
  const auto& log = logger::Get();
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
  tasks_.Go([this](std::stop_token stop) { resizer(stop); });
  // Looked up once and copied into the task; a missing entry is handed over as 0.
  const int64_t xvfb = registry_.Find("xvfb-run").value_or(0);
  tasks_.Go([this, xvfb](std::stop_token stop) { checkXserverActive(stop, xvfb); });
  return {};
}

void LaunchService::resizer(std::stop_token stop) { services::resizer(displayNumberID(), stop); }

Error LaunchService::resizeApp() { return services::resizeApp(displayNumberID()); }

}  // namespace plimo::services
