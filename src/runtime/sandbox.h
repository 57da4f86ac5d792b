#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>

#include "runtime/error.h"

namespace plimo {

/// What a process gives up for good once it faces the network.
struct SandboxOptions {
  uid_t uid = 0;         // the account it runs as; 0 is refused
  gid_t gid = 0;         // that account's group; 0 is refused
  std::string root;      // an empty folder owned by root and writable by no one else
  int listenFd = -1;     // the one socket it may accept on
  rlim_t openFiles = 0;  // RLIMIT_NOFILE, soft and hard; 0 leaves it
  rlim_t dataBytes = 0;  // RLIMIT_DATA, soft and hard; 0 leaves it
  rlim_t threads = 0;    // RLIMIT_NPROC (its account's tasks), soft and hard; 0 leaves it
};

/// The network worker's seccomp allow-list, loaded into every thread of the calling process:
/// what an Asio event loop, OpenSSL and the channel need once they are set up. There is no
/// execve, no open or openat, no new socket, no accept but on `listenFd`, no ptrace, no kill
/// of another process, no mount, no bpf, and no memory made executable; any call outside the
/// list ends the process with SIGSYS. Sets no_new_privs first, which needs no privilege.
[[nodiscard]] Error LoadWorkerFilter(int listenFd);

/// Enters the sandbox, in the order the kernel needs: lowers the resource limits, empties the
/// capability bounding set, changes root to `root` and its working folder to "/", drops every
/// supplementary group, then its group and user ids (real, effective and saved) to the
/// account's, sets no_new_privs and loads LoadWorkerFilter. Checks that no capability is left
/// and that the ids cannot be taken back. Call it before any thread starts. On an error the
/// process is partly sandboxed and must end.
[[nodiscard]] Error EnterSandbox(const SandboxOptions& options);

/// Whether `path` may be a sandbox's root: a folder (not a link) owned by root, writable by
/// no one else, with nothing in it.
[[nodiscard]] Error CheckSandboxRoot(const std::string& path);

}  // namespace plimo
