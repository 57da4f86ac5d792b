#pragma once

#include <cstdint>
#include <stop_token>

#include "runtime/process_handle.h"
#include "services/launcherservice/teardown.h"
#include "services/state/session_state.h"

namespace plimo::services {

/// The X watcher of an application session: waits until the held process has ended, then,
/// unless the connection status already says USER_DISCONNECTED, tears the session down and
/// records USER_DISCONNECTED. Returns without a teardown as soon as `stop` is requested.
void checkXserverActive(std::stop_token stop, const ProcessHandle& process, SessionState& session,
                        Teardown& teardown);

}  // namespace plimo::services
