#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::bench {

/// The reference server of the load and idle benchmarks: nginx answering a fixed 404 on a
/// loopback port, one worker, nothing logged. Ended with its worker on destruction.
class Nginx {
 public:
  /// A certificate and key in PEM files: nginx serves HTTPS with them.
  struct KeyPair {
    std::string cert;
    std::string key;
  };

  /// Starts it, over HTTPS when `tls` is given; false when it does not come up.
  bool Start(const std::optional<KeyPair>& tls = std::nullopt);
  int Port() const { return port_; }
  /// The master and its workers, whose memory together is nginx's.
  std::vector<pid_t> Pids() const;

 private:
  testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::optional<testing::ChildGuard> guard_;
};

}  // namespace plimo::bench
