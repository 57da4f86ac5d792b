#include "bench/nginx.h"

#include <fmt/format.h>

#include "runtime/process.h"
#include "support/daemon.h"

namespace plimo::bench {

bool Nginx::Start() {
  port_ = testing::FreePort();
  testing::WriteFile(dir_ / "nginx.conf", fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{1};
    location / {{ return 404 "404 page not found\n"; }}
  }}
}}
)",
                                                      dir_.Path().string(), port_));
  auto pid = Spawn({.path = "/usr/sbin/nginx",
                    .argv = {"nginx", "-p", dir_.Path().string(), "-e",
                             (dir_ / "error.log").string(), "-c", (dir_ / "nginx.conf").string()}});
  if (!pid) return false;
  guard_.emplace(*pid);
  return testing::WaitForPort(port_);
}

}  // namespace plimo::bench
