#include "services/launcherservice/xwatcher.h"

#include "domain/models/status.h"
#include "logger/logger.h"
#include "services/procmanagement/procmanagement.h"

namespace plimo::services {
void checkXserverActive(std::stop_token stop, const ProcessHandle& process, SessionState& session,
                        Teardown& teardown, uint64_t serial) {
  const auto& log = logger::Get();
  // The daemon is stopping: its own shutdown tears the session down.
  if (!waitProcessGone(process, stop)) return;
  // Its user's disconnect, the next start or the stop has torn this session down already; a
  // status an earlier session left says nothing of this one.
  if (!session.claimEnd(serial)) return;
  if (Error err = teardown.TerminateAllProcesses()) {
    log.Error().Err(err).Msg("terminate all processes failed");
  }
  session.setConnStatus(models::Status::UserDisconnected);
  log.Info().Msg("session is closed");
}

}  // namespace plimo::services
