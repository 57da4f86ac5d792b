/*
 * Writes a configuration into a temporary folder, starts nginx with it as a child process and
 * finds the processes that belong to it. Start picks the port and has to come first; Port and Pids
 * then describe that server.
 */
#include "bench/nginx.h"

#include <fmt/format.h>

#include <filesystem>
#include <sstream>

#include "runtime/process.h"
#include "support/daemon.h"

namespace plimo::bench {

bool Nginx::Start(const std::optional<KeyPair>& tls) {
  port_ = testing::FreePort();
  // The idle benchmark holds thousands of connections: room for them, and its own defaults
  // otherwise (no session cache, 75 s keep-alive).
  std::string limits = "events { worker_connections 1024; }";
  std::string listen = fmt::format("listen 127.0.0.1:{};", port_);
  if (tls) {
    limits = "worker_rlimit_nofile 16384;\nevents { worker_connections 8192; }";
    listen = fmt::format("listen 127.0.0.1:{} ssl;\n    ssl_certificate {};\n"
                         "    ssl_certificate_key {};",
                         port_, tls->cert, tls->key);
  }
  // Doubled braces come out as single ones; {0}, {1} and {2} are the folder, the limits and the
  // listen lines.
  testing::WriteFile(dir_ / "nginx.conf", fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
{1}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  default_type text/plain;
  server {{
    {2}
    location / {{ return 404 "404 page not found\n"; }}
  }}
}}
)",
                                                      dir_.Path().string(), limits, listen));
  // With "daemon off" nginx stays the process spawned here, so this pid is the master's.
  auto pid = Spawn({.path = "/usr/sbin/nginx",
                    .argv = {"nginx", "-p", dir_.Path().string(), "-e",
                             (dir_ / "error.log").string(), "-c", (dir_ / "nginx.conf").string()}});
  if (!pid) return false;
  pid_ = *pid;
  guard_.emplace(*pid);
  return testing::WaitForPort(port_);
}

std::vector<pid_t> Nginx::Pids() const {
  std::vector<pid_t> pids;
  // Nothing was started, so there is no process to list.
  if (pid_ == 0) return pids;
  pids.push_back(pid_);
  std::istringstream children(
      testing::ReadFile(fmt::format("/proc/{0}/task/{0}/children", pid_)));
  // The kernel lists the child pids separated by spaces; reading stops at the end of the text.
  for (pid_t child = 0; children >> child;) pids.push_back(child);
  return pids;
}

}  // namespace plimo::bench
