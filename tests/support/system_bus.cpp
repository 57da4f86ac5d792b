#include "support/system_bus.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "runtime/process.h"
#include "runtime/unique_fd.h"

namespace plimo::testing {
namespace {

constexpr char kBusSocket[] = "/run/dbus/system_bus_socket";

bool canConnect(const char* path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path) >=
      static_cast<int>(sizeof addr.sun_path)) {
    return false;
  }
  return fd.Valid() && ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Marks every descriptor above standard error close-on-exec. The bus outlives the test, and
// whatever it inherits stays open with it: the lock file a test run holds (as flock passes
// it down) would stay locked for every later run.
void keepDescriptorsFromChildren() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) fds.push_back(std::stoi(name));
  }
  for (int fd : fds) {
    if (fd <= 2) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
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
  keepDescriptorsFromChildren();
  CommandResult output;
  if (Error err = RunCommandWithOutput(
          {.argv = {"dbus-daemon", "--system", "--fork"}, .err = Output::Merge}, output)) {
    return "dbus-daemon: " + err.Text() + ": " + output.out;
  }
  for (int i = 0; i < 50 && !canConnect(kBusSocket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return canConnect(kBusSocket) ? std::string() : "no system bus at " + std::string(kBusSocket);
}

}  // namespace plimo::testing
