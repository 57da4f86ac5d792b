/*
 * Client and server ends of the status socket for tests. The client functions open a Unix stream
 * connection and push a message through it, from the test process or from a forked child that has
 * switched to another account. The wrapper runs the listener on its own thread: a test constructs
 * it, waits until the kernel lists the socket as listening, connects, then stops it to collect the
 * result.
 */
#include "support/status_socket.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/processes.h"

namespace plimo::testing {

UniqueFd ConnectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool WriteAll(const UniqueFd& fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // A connection the launcher has closed is a failed write, not a SIGPIPE for the test.
    ssize_t n = ::send(fd.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReportAs(uid_t uid, const std::string& path, const std::string& message) {
  const passwd* account = ::getpwuid(uid);  // NOLINT(concurrency-mt-unsafe): before the fork
  const gid_t gid = account ? account->pw_gid : uid;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) ::_exit(2);
    // Groups are changed before the uid: once setuid has given up root, the child may no longer
    // change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    UniqueFd fd = ConnectUnix(path);
    ::_exit(fd.Valid() && WriteAll(fd, message) ? 0 : 3);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RunningListener::RunningListener(const std::string& path, std::chrono::milliseconds limit,
                                 bool fastStart)
    : listener(path, limit, fastStart) {
  if (::getuid() != 0) listener.AllowPeer(::getuid(), 0);
  // Started last, after AllowPeer, so the thread never runs beside that call.
  thread_ = std::jthread([this] { result_ = listener.RunListener(stop_.get_token()); });
}

RunningListener::~RunningListener() { Stop(); }

bool RunningListener::WaitReady() {
  // Listening, not only bound: /proc/net/unix flags a listening socket with __SO_ACCEPTCON
  // (0x10000). Connecting instead would hand the listener a peer of its own.
  const std::string& path = listener.socketName;
  return Eventually([&] {
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, name;
      // The order of the tests matters: the table's heading also has eight words, and comparing
      // the name first keeps std::stoul from throwing on its "Flags". Unnamed sockets have seven
      // fields, so the last extraction fails.
      if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name &&
          name == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0) {
        return true;
      }
    }
    return false;
  });
}

Error RunningListener::Stop() {
  stop_.request_stop();
  // The join makes the thread's write of result_ visible here. The joinable check lets the
  // destructor call Stop again after a test has.
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace plimo::testing
