#pragma once

#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "runtime/commands.h"
#include "services/execproc/program_starter.h"
#include "services/launcherservice/launch_service.h"
#include "services/launcherservice/teardown.h"
#include "services/launcherservice/x_files.h"
#include "services/socketlistener/socketlistener.h"
#include "services/state/process_registry.h"
#include "services/state/session_state.h"
#include "support/temp_dir.h"

namespace plimo::testing {

/// A launch service and the parts it works through, built by the test so that it can set and
/// look at them directly. `commands` must outlive it.
struct LaunchParts {
  explicit LaunchParts(
      std::shared_ptr<const config::Config> config = std::make_shared<const config::Config>(),
      CommandRunner& commands = SystemCommands(),
      std::shared_ptr<services::SocketListener> listener =
          std::make_shared<services::SocketListener>("/unused"))
      : cfg(std::move(config)),
        listener(std::move(listener)),
        starter(commands, registry, session, cfg->Distr, services::LaunchService::displayNumber,
                cfg->FastStart, (authDir / "xauth").string()),
        teardown(registry, session, commands, *this->listener),
        service(cfg, commands, this->listener, session, registry, starter, displayFiles) {}

  const std::shared_ptr<const config::Config> cfg;
  const std::shared_ptr<services::SocketListener> listener;
  TempDir authDir;  // the X server's authority folder goes in it, never the host's
  // The display's files and abstract socket that the service checks and clears: the test's
  // own, never those of a server on the host's :99.
  TempDir displayDir;
  const services::XDisplayFiles displayFiles{.lock = (displayDir / ".X99-lock").string(),
                                             .socket = (displayDir / "X99").string(),
                                             .abstractSocket = (displayDir / "X99").string()};
  services::SessionState session;
  services::ProcessRegistry registry;
  services::ProgramStarter starter;
  services::Teardown teardown;      // over the same registry and session as the service's
  services::LaunchService service;  // last: its tasks end before the parts go
};

/// Launch parts over the default configuration.
inline std::shared_ptr<LaunchParts> NewLaunchParts(CommandRunner& commands = SystemCommands()) {
  return std::make_shared<LaunchParts>(std::make_shared<const config::Config>(), commands);
}

/// Launch parts for the distribution `distr`, with fast start as asked.
inline std::shared_ptr<LaunchParts> NewLaunchParts(std::string distr,
                                                   CommandRunner& commands = SystemCommands(),
                                                   bool fastStart = false) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Distr = std::move(distr);
  cfg->FastStart = fastStart;
  return std::make_shared<LaunchParts>(cfg, commands);
}

/// `parts`' service, shared for as long as anyone holds it.
inline std::shared_ptr<services::LaunchService> SharedService(
    const std::shared_ptr<LaunchParts>& parts) {
  return std::shared_ptr<services::LaunchService>(parts, &parts->service);
}

}  // namespace plimo::testing
