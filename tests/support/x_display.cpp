/*
 * Finds, connects to and clears away the X servers of display :99. Servers are found from two
 * sides, by the words of their command lines and by the process id in the lock file, and each id
 * is checked against the process's name or parent before it counts. Connections take their cookie
 * from an authority file through xauth. Stopping a server and removing its files are separate
 * steps, so a caller stops first.
 */
#include "support/x_display.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "runtime/process.h"

namespace plimo::testing {

using namespace std::chrono_literals;

std::string XvfbAuthFile(const std::string& user) {
  return fmt::format("/home/{}/.Xauthority", user);
}

std::optional<services::XCookie> CookieIn(const std::string& file) {
  std::expected<CommandResult, Error> listed = RunCommand({.argv = {"xauth", "-f", file, "nlist"}});
  if (!listed) return std::nullopt;
  return services::cookieFromNlist(listed->out, 99);
}

services::XcbConnection ConnectX(const std::string& display, const services::XCookie* cookie,
                                 int* screen) {
  // Not an anonymous connection: xcb_connect looks for a cookie itself, in the file XAUTHORITY
  // names or else in ~/.Xauthority.
  if (cookie == nullptr) return services::XcbConnection(xcb_connect(display.c_str(), screen));
  xcb_auth_info_t auth{};
  std::string name(services::kCookieProtocol);
  auth.namelen = static_cast<int>(name.size());
  auth.name = name.data();
  auth.datalen = static_cast<int>(services::XCookie::kSize);
  // xcb sends the data during the set-up and keeps no pointer to it.
  auth.data = const_cast<char*>(reinterpret_cast<const char*>(cookie->Bytes().data()));
  return services::XcbConnection(
      xcb_connect_to_display_with_auth_info(display.c_str(), &auth, screen));
}

services::XcbConnection ConnectWith(const std::string& file) {
  const std::optional<services::XCookie> cookie = CookieIn(file);
  return ConnectX(":99", cookie ? &*cookie : nullptr, nullptr);
}

std::string XvfbErrorFile(const std::string& user) {
  return fmt::format("/tmp/Xvfb-{}-errors.log", user);
}

std::vector<pid_t> XServersOn99() {
  std::vector<pid_t> out;
  for (const char* name : {"Xvfb", "Xorg"}) {
    for (pid_t pid : Named(name)) {
      const std::vector<std::string> args = ProcList(pid, "cmdline");
      if (std::find(args.begin(), args.end(), ":99") != args.end()) out.push_back(pid);
    }
  }
  // A server forks to run xkbcomp; until the exec the child has the server's name and words.
  const std::vector<pid_t> all = out;
  // Looks parents up in the copy because erase_if moves elements of out as it goes. With server
  // 200 and its fork 201 listed, 201 is dropped as its parent is in the list, and 200 stays.
  std::erase_if(out, [&](pid_t pid) {
    return std::find(all.begin(), all.end(), ParentOf(pid)) != all.end();
  });
  return out;
}

pid_t LockPid(int display) {
  std::ifstream lock(fmt::format("/tmp/.X{}-lock", display));
  long pid = 0;
  // Skips the blanks that pad the number; a missing file or unreadable number leaves 0.
  lock >> pid;
  return static_cast<pid_t>(pid);
}

std::vector<pid_t> XServersHolding99() {
  std::vector<pid_t> out = XServersOn99();
  // A stale lock may name any process that got the id since; only a live X server holds it.
  const pid_t lock = LockPid();
  const std::string name = lock > 0 ? ProcName(lock) : "";
  // Adds a server whose command line lacks the word ":99", and never lists one twice.
  if ((name == "Xorg" || name == "Xvfb") && std::find(out.begin(), out.end(), lock) == out.end()) {
    out.push_back(lock);
  }
  return out;
}

bool AbstractXSocketBound(int display) {
  // The kernel prints an abstract name's leading NUL as "@". Matching to the line's end keeps
  // display 9 from matching X99.
  const std::string name = fmt::format(" @/tmp/.X11-unix/X{}", display);
  std::ifstream net("/proc/net/unix");
  for (std::string line; std::getline(net, line);) {
    if (line.ends_with(name)) return true;
  }
  return false;
}

void StopXServer(const ProcessRef& server) {
  if (!Running(server)) return;
  ::kill(server.pid, SIGTERM);
  if (!Eventually([&] { return !Running(server); }, 10s)) {
    ::kill(server.pid, SIGKILL);
    // The result is ignored, so the call returns after at most about 15 s of waiting, even if the
    // server is still there.
    Eventually([&] { return !Running(server); }, 5s);
  }
}

void RemoveX99Files(const std::string& user) {
  std::error_code ec;
  for (const std::string& path :
       {std::string(kX99Lock), std::string(kX99Socket), std::string(kDummyConf),
        std::string(kGPUConf), XvfbAuthFile(user), XvfbErrorFile(user)}) {
    // With ec passed, a missing file or a failed removal does not throw, and the remaining paths
    // are still tried.
    std::filesystem::remove(path, ec);
  }
}

}  // namespace plimo::testing
