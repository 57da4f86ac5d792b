#include "services/launcherservice/xwatcher.h"

#include "domain/models/status.h"
#include "logger/logger.h"
#include "services/procmanagement/procmanagement.h"

namespace plimo::services {
namespace {

constexpr auto kDisconnected = static_cast<int32_t>(models::Status::UserDisconnected);

}  // namespace

void checkXserverActive(std::stop_token stop, const ProcessHandle& process, SessionState& session,
                        Teardown& teardown) {
  const auto& log = logger::Get();
  // The daemon is stopping: its own shutdown tears the session down.
  if (!waitProcessGone(process, stop)) return;
  if (session.ConnStatus() == kDisconnected) return;
  if (Error err = teardown.TerminateAllProcesses()) {
    log.Error().Err(err).Msg("terminate all processes failed");
  }
  session.setConnStatus(models::Status::UserDisconnected);
  log.Info().Msg("session is closed");
}

}  // namespace plimo::services
