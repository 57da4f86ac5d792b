#include "runtime/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo {

ChildReaper::ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] {
    SetThreadName("reaper");
    static_cast<void>(RunGuarded("reaper", [this] { return run(); }));
  });
}

ChildReaper::~ChildReaper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  thread_.join();
}

Error ChildReaper::Track(pid_t pid) {
  // Through syscall: this C library's header lacks C++ linkage for pidfd_open.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.Valid()) return SysError("pidfd_open", errno);
  {
    std::lock_guard lock(mutex_);
    children_[pid] = Child{.pidfd = std::move(fd), .serial = ++serial_};
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  return {};
}

ChildReaper::Delivery ChildReaper::Signal(pid_t pid, int sig) {
  std::lock_guard lock(mutex_);
  if (auto it = children_.find(pid); it != children_.end()) {
    const long rc = ::syscall(SYS_pidfd_send_signal, it->second.pidfd.Get(), sig, nullptr, 0);
    return {.err = rc == 0 ? 0 : errno, .child = true};
  }
  return {.err = ::kill(pid, sig) == 0 ? 0 : errno, .child = false};
}

bool ChildReaper::IsRunningChild(pid_t pid) {
  std::lock_guard lock(mutex_);
  return children_.contains(pid);
}

bool ChildReaper::WaitReaped(pid_t pid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto it = children_.find(pid);
  if (it == children_.end()) return true;
  const uint64_t serial = it->second.serial;
  return reaped_.wait_for(lock, timeout, [&] {
    auto now = children_.find(pid);
    return now == children_.end() || now->second.serial != serial;
  });
}

void ChildReaper::reapLocked(std::unordered_map<pid_t, Child>::iterator it) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(it->first, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // 0: the pidfd woke us before the exit was visible to waitpid; poll again.
  if (r == 0) return;
  children_.erase(it);
  reaped_.notify_all();
}

Error ChildReaper::run() {
  std::vector<pollfd> fds;
  std::vector<std::pair<pid_t, uint64_t>> polled;
  for (;;) {
    fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
    polled.assign(1, {0, 0});
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
      for (auto& [pid, child] : children_) {
        fds.push_back(pollfd{child.pidfd.Get(), POLLIN, 0});
        polled.emplace_back(pid, child.serial);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // Any other failure would come back at once: the children stay unreaped (zombies
      // until the daemon ends) rather than a core spins.
      return ReportThreadFailure("reaper", SysError("reaper: poll", errno));
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
    }
    std::lock_guard lock(mutex_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = children_.find(polled[i].first);
      // Tracked again meanwhile (the id was reused by a newer child): that one is polled next.
      if (it == children_.end() || it->second.serial != polled[i].second) continue;
      reapLocked(it);
    }
  }
}

ChildReaper& Children() {
  static ChildReaper reaper;
  return reaper;
}

}  // namespace plimo
