#include "runtime/child_reaper.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "runtime/process.h"

namespace plimo {

ChildReaper::ChildReaper() : loop_(Events()) {}

ChildReaper::~ChildReaper() {
  std::unordered_map<pid_t, Child> children;
  {
    std::lock_guard lock(mutex_);
    children.swap(children_);
  }
  // Without the lock, which a function of the loop that runs now may wait for.
  for (auto& [pid, child] : children) loop_.Remove(child.watch);
  if (childWatch_ != 0) loop_.Remove(childWatch_);
}

Error ChildReaper::Adopt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return SysError("pthread_sigmask", rc);
  }
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.Valid()) return SysError("signalfd", errno);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return SysError("prctl", errno);
  // Held before the watch starts: its callback reads it on the loop's thread.
  childSignals_ = std::move(fd);
  std::expected<EventLoop::Id, Error> watch =
      loop_.Watch(childSignals_.Get(), EPOLLIN, [this](uint32_t) { onChildSignal(); });
  if (!watch) {
    childSignals_.Reset();
    return watch.error();
  }
  childWatch_ = *watch;
  // Whatever ended before the watch.
  ReapAdopted();
  return {};
}

void ChildReaper::onChildSignal() {
  signalfd_siginfo info{};
  while (::read(childSignals_.Get(), &info, sizeof info) == sizeof info) {
  }
  ReapAdopted();
}

Error ChildReaper::Track(pid_t pid) {
  // Through syscall: this C library's header lacks C++ linkage for pidfd_open.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.Valid()) return SysError("pidfd_open", errno);
  Child replaced;
  {
    std::lock_guard lock(mutex_);
    const uint64_t serial = ++serial_;
    std::expected<EventLoop::Id, Error> watch =
        loop_.Watch(fd.Get(), EPOLLIN, [this, pid, serial](uint32_t) { onExit(pid, serial); });
    if (!watch) return watch.error();
    Child& child = children_[pid];
    replaced = std::move(child);
    child = Child{.pidfd = std::move(fd), .serial = serial, .watch = *watch};
  }
  // A child of the same id that was reaped elsewhere: its watch goes before its pidfd.
  if (replaced.watch != 0) loop_.Remove(replaced.watch);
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

void ChildReaper::onExit(pid_t pid, uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = children_.find(pid);
  // Tracked again meanwhile (the id was reused by a newer child): that one has its own watch.
  if (it == children_.end() || it->second.serial != serial) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // 0: the pidfd woke us before the exit was visible to waitpid; the watch fires again.
  if (r == 0) return;
  if (r == pid) ChildReaped(pid);
  loop_.Remove(it->second.watch);  // before its pidfd closes
  children_.erase(it);
  reaped_.notify_all();
}

ChildReaper& Children() {
  static ChildReaper reaper;
  return reaper;
}

void BlockChildSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  // Cannot fail: the set is valid.
  (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace plimo
