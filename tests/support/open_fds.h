#pragma once

#include <sys/resource.h>

#include <vector>

#include "runtime/unique_fd.h"

namespace plimo::testing {

/// Descriptors opened without close-on-exec, as a library that forgets the flag opens them: a
/// TCP listener on loopback, both ends of a connection to it, and a pipe. Closed on destruction.
class InheritableFds {
 public:
  InheritableFds();
  InheritableFds(const InheritableFds&) = delete;
  InheritableFds& operator=(const InheritableFds&) = delete;

  /// Whether every descriptor was opened and lacks close-on-exec.
  bool Ready() const;

 private:
  std::vector<UniqueFd> fds_;
};

/// Raises this process's open-file limit to its hard limit; the limits in force afterwards.
rlimit RaiseOpenFileLimit();

}  // namespace plimo::testing
