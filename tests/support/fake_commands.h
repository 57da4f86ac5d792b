#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "services/launcherservice.h"

namespace plimo::testing {

/// Stands in for the short outside commands: records each argument vector, writes an info
/// record "ran: <argv>" so its place among the service's records shows, and succeeds.
class FakeCommands {
 public:
  services::CommandRunner Runner();
  std::vector<std::vector<std::string>> Calls();

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace plimo::testing
