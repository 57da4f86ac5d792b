#include "support/system_bus.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "runtime/process.h"
#include "runtime/unique_fd.h"

namespace plimo::testing {
namespace {

constexpr char kBusSocket[] = "/run/dbus/system_bus_socket";

bool canConnect(const char* path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  return fd.Valid() && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

std::string EnsureSystemBus() {
  if (canConnect(kBusSocket)) return {};
  std::error_code ec;
  std::filesystem::create_directories("/run/dbus", ec);
  // Nobody answers on the socket, so a pid file or socket file there is stale, and either
  // would stop a new bus.
  std::filesystem::remove("/run/dbus/pid", ec);
  std::filesystem::remove(kBusSocket, ec);
  CommandRun run =
      RunCommandWithOutput({.argv = {"dbus-daemon", "--system", "--fork"}, .err = Output::Merge});
  if (run.err) return "dbus-daemon: " + run.err.Text() + ": " + run.output.out;
  for (int i = 0; i < 50 && !canConnect(kBusSocket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return canConnect(kBusSocket) ? std::string() : "no system bus at " + std::string(kBusSocket);
}

}  // namespace plimo::testing
