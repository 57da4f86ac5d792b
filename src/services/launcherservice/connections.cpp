#include "services/launcherservice/connections.h"

#include <optional>

#include "logger/logger.h"

namespace plimo::services {

using models::Status;

Error CheckUserConn(std::stop_token ctx, HandoverQueue<Status>& connQueue, SessionState& session,
                    ProcessRegistry& registry, Teardown& teardown) {
  const auto& log = logger::Get();
  for (;;) {
    std::optional<Status> status = connQueue.Receive(ctx);
    if (!status) {
      log.Debug().Msg("conn checker stoped: ctx Done");
      return {};
    }
    if (*status == Status::UserConnected) {
      session.setConnStatus(*status);
      continue;
    }
    if (*status != Status::UserDisconnected) continue;

    session.setConnStatus(*status);
    if (session.IsSessionActive(session.usrChan())) {
      // The desktop stays for the next connection; only the streaming side goes.
      for (const char* name : {"plimo-server", "mediapipe_serve"}) {
        // Never ends the watch: the daemon's stop would tear down the desktop it keeps.
        if (Error err = teardown.TerminateProcess(name)) {
          log.Error().Err(err).Msg("error on process termination");
        }
        registry.Erase(name);
      }
      continue;
    }
    if (Error err = teardown.TerminateAllProcesses()) {
      log.Error().Err(err).Msg("terminate all processes failed");
      return err;
    }
    log.Info().Msg("session is closed");
  }
}

}  // namespace plimo::services
