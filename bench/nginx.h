#pragma once

#include <optional>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::bench {

/// The reference server of the load benchmark: nginx answering a fixed 404 on a loopback port,
/// one worker, nothing logged. Ended with its worker on destruction.
class Nginx {
 public:
  /// Starts it; false when it does not come up.
  bool Start();
  int Port() const { return port_; }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::optional<testing::ChildGuard> guard_;
};

}  // namespace plimo::bench
