/*
 * Waits for tracked children on one background thread, which polls a pidfd for each child not yet
 * reaped plus an eventfd that interrupts the wait. The table of children is shared under one
 * mutex: Track adds an entry and wakes the thread, the thread marks it reaped, and the queries
 * read that mark. The mutex is released while the thread sleeps in poll, so callers are not held
 * up.
 */
#include "services/children.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace plimo::services {

ChildReaper::ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // thread_ is the last member declared, so everything run() uses is constructed by the time it
  // starts.
  thread_ = std::thread([this] { run(); });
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
    children_[pid] = Child{.pidfd = std::move(fd), .reaped = false};
  }
  // The thread may already be polling a list without this child; the write makes it build a new
  // one.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  return {};
}

int ChildReaper::Signal(pid_t pid, int sig) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  if (it != children_.end() && it->second.reaped) return ESRCH;
  return ::kill(pid, sig) == 0 ? 0 : errno;
}

bool ChildReaper::IsRunningChild(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  return it != children_.end() && !it->second.reaped;
}

bool ChildReaper::IsTracked(pid_t pid) {
  std::lock_guard lock(mutex_);
  return children_.contains(pid);
}

bool ChildReaper::WaitReaped(pid_t pid, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return reaped_.wait_for(lock, timeout, [&] {
    // An untracked id ends the wait at once, and the contains check then turns that into false.
    auto it = children_.find(pid);
    return it == children_.end() || it->second.reaped;
  }) && children_.contains(pid);
}

void ChildReaper::reapLocked(pid_t pid, Child& child) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // 0: the pidfd woke us before the exit was visible to waitpid; poll again.
  if (r == 0) return;
  // Reached as well when waitpid fails, for instance with ECHILD because the child was already
  // waited for elsewhere.
  child.reaped = true;
  child.pidfd.Reset();
  reaped_.notify_all();
}

void ChildReaper::run() {
  std::vector<pollfd> fds;
  std::vector<pid_t> pids;
  for (;;) {
    // Slot 0 is the eventfd and pids[0] a filler, so that fds[i] and pids[i] describe the same
    // child.
    fds.assign(1, pollfd{wake_.Get(), POLLIN, 0});
    pids.assign(1, 0);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [pid, child] : children_) {
        if (child.reaped) continue;
        fds.push_back(pollfd{child.pidfd.Get(), POLLIN, 0});
        pids.push_back(pid);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
    }
    std::lock_guard lock(mutex_);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = children_.find(pids[i]);
      // Tracked again meanwhile (the id was reused by a newer child): that one is polled next.
      if (it == children_.end() || it->second.reaped || it->second.pidfd.Get() != fds[i].fd) {
        continue;
      }
      reapLocked(pids[i], it->second);
    }
  }
}

ChildReaper& Children() {
  static ChildReaper reaper;
  return reaper;
}

}  // namespace plimo::services
