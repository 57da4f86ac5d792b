#pragma once

#include <stop_token>

#include "domain/models/status.h"
#include "runtime/error.h"
#include "runtime/handover_queue.h"
#include "services/launcherservice/teardown.h"
#include "services/socketlistener/socketlistener.h"
#include "services/state/process_registry.h"
#include "services/state/session_state.h"

namespace plimo::services {

/// The connection watcher: follows the user statuses on `connQueue` and records them. At a
/// disconnect a kept-alive desktop loses only its streaming server and media pipe server;
/// any other session is torn down. Each status waits for a session start in progress (the
/// session lock) and counts only while its session is the current one; one of an ended session
/// is dropped. Returns none when `ctx` stops, or the first failure of a reaction.
[[nodiscard]] Error CheckUserConn(std::stop_token ctx, HandoverQueue<UserStatus>& connQueue,
                                  SessionState& session, ProcessRegistry& registry,
                                  Teardown& teardown);

}  // namespace plimo::services
