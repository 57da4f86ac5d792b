#include "services/launcherservice/connections.h"

#include <chrono>
#include <optional>

#include "logger/logger.h"

namespace plimo::services {

using models::Status;

namespace {

constexpr std::chrono::seconds kStatusRecordLimit{5};

}  // namespace

Error CheckUserConn(std::stop_token ctx, HandoverQueue<UserStatus>& connQueue,
                    SessionState& session, ProcessRegistry& registry, Teardown& teardown) {
  const auto& log = logger::Get();
  for (;;) {
    std::optional<UserStatus> report = connQueue.Receive(ctx);
    if (!report) {
      log.Debug().Msg("conn checker stoped: ctx Done");
      return {};
    }
    const Status status = report->status;
    if (status != Status::UserConnected && status != Status::UserDisconnected) continue;

    // As every teardown, after a start in progress, which may have replaced the session the
    // status was sent for: a status read late must not end its successor or lock it out.
    auto sessionLock = session.lockSession();
    if (!session.isCurrent(report->session)) {
      log.Debug()
          .Int("status", static_cast<int32_t>(status))
          .Int("session", static_cast<int64_t>(report->session))
          .Msg("user status of an ended session dropped");
      continue;
    }
    session.setConnStatus(status);
    // The record keeps it for a daemon that starts after this one, a connected user's
    // refusals included, before anything follows from it.
    registry.Touch();
    if (!registry.SyncChanges(std::chrono::steady_clock::now() + kStatusRecordLimit)) {
      log.Error().Msg("the session record is not written in time");
    }
    if (status == Status::UserConnected) continue;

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
