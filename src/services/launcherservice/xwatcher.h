#pragma once

#include <cstdint>
#include <stop_token>

#include "runtime/process_handle.h"
#include "services/launcherservice/teardown.h"
#include "services/state/session_state.h"

namespace plimo::services {

/// The X watcher of application session `serial`: waits until the held process has ended,
/// then, unless that session has been torn down already (by its user's disconnect, a later
/// start or the stop), tears it down and records USER_DISCONNECTED. Returns without a
/// teardown as soon as `stop` is requested.
void checkXserverActive(std::stop_token stop, const ProcessHandle& process, SessionState& session,
                        Teardown& teardown, uint64_t serial);

}  // namespace plimo::services
