#pragma once

#include <string>

#include "runtime/commands.h"
#include "runtime/error.h"
#include "services/socketlistener/socketlistener.h"
#include "services/state/process_registry.h"
#include "services/state/session_state.h"

namespace plimo::services {

/// Ends a session's programs: one by name, or all of them with the session user's others.
/// Every outside program runs through `commands`. Any thread may call it; the registry's lock
/// orders the callers.
class Teardown {
 public:
  Teardown(ProcessRegistry& registry, SessionState& session, CommandRunner& commands,
           SocketListener& listener);

  /// Ends the process registered as `name` and forgets it; without an entry (or with one of
  /// a program that was not found), the last process of that name that runs as the session
  /// user (none without one).
  [[nodiscard]] Error TerminateProcess(const std::string& name);

  /// Ends every registered process, the named ones first in their order, then every process of
  /// the session user; the registry stays locked throughout, and registrations still pending
  /// are dropped. The session is marked torn down and the keep-alive records are forgotten
  /// first. Afterwards only root may report on the status socket, until a start allows its
  /// own user; a session begun since keeps its user's permission.
  /// Then everything still in the session's control group is killed, the group removed once
  /// empty, and the session's cost logged.
  [[nodiscard]] Error TerminateAllProcesses();

 private:
  Error terminateAllLocked(ProcessRegistry::Entries& processes);
  /// Ends the session's control group, with the registry locked.
  void endSessionGroup();

  ProcessRegistry& registry_;
  SessionState& session_;
  CommandRunner& commands_;
  SocketListener& listener_;
};

}  // namespace plimo::services
