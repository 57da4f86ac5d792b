/*
 * Builds the launch service around a shared listener and configuration, paces its start steps and
 * passes the session user's uid to the listener.
 */
#include "services/launcherservice.h"

#include <chrono>
#include <thread>

namespace plimo::services {

// The starter's arguments come from the members, already initialised by then: `config` has been
// moved from, so reading it here would dereference null.
LaunchService::LaunchService(std::shared_ptr<SocketListener> listener,
                             std::shared_ptr<const config::Config> config,
                             CommandRunner& commands)
    : commands_(commands),
      cfg_(std::move(config)),
      sListener_(std::move(listener)),
      starter_(commands_, registry_, session_, cfg_->Distr, displayNumber, cfg_->FastStart) {}

void LaunchService::stepPause() const {
  constexpr std::chrono::milliseconds kStepPause{400};
  // FastStart skips the wait entirely; otherwise the calling thread blocks for 400 ms.
  if (!cfg_->FastStart) std::this_thread::sleep_for(kStepPause);
}

std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config,
    CommandRunner& commands) {
  return std::make_shared<LaunchService>(std::move(listener), std::move(config), commands);
}

void LaunchService::setSessionUid(uid_t uid) { sListener_->AllowPeer(uid); }

}  // namespace plimo::services
