#include "runtime/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "runtime/unique_fd.h"

extern char** environ;

namespace plimo {
namespace {

// The children that a waiter of ours is to reap, and the holds that keep ReapAdopted off while
// a child may exist that is in neither (one being spawned, one a library forked).
struct OwnChildren {
  std::mutex mutex;
  std::unordered_map<pid_t, int> waited;  // guarded by mutex; an id may come back once reaped
  int holds = 0;                          // guarded by mutex
  bool pending = false;                   // guarded by mutex; a reaping waits for the holds
};

OwnChildren& ownChildren() {
  static OwnChildren* own = new OwnChildren;  // never destroyed: reapers run until exit
  return *own;
}

void beginHold() {
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mutex);
  ++own.holds;
}

void endHold() {
  OwnChildren& own = ownChildren();
  bool reap = false;
  {
    std::lock_guard lock(own.mutex);
    reap = --own.holds == 0 && own.pending;
    if (reap) own.pending = false;
  }
  if (reap) ReapAdopted();
}

// The ended children of this process, from /proc: "pid (name) Z ppid ...".
std::vector<pid_t> endedChildren() {
  std::vector<pid_t> ended;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return ended;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir.get())) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    std::ifstream in("/proc/" + std::string(name) + "/stat");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string stat = std::move(text).str();
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size() || stat[close + 2] != 'Z') continue;
    pid_t parent = 0;
    std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), parent);
    if (parent == self) ended.push_back(pid);
  }
  return ended;
}

struct CStrings {
  explicit CStrings(const std::vector<std::string>& strings) {
    for (const auto& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// Owns posix_spawn file actions from their init to their destroy.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Owns posix_spawn attributes from their init to their destroy.
class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::expected<std::pair<UniqueFd, UniqueFd>, Error> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

enum class PumpEnd { Done, TooMuchOutput, PastDeadline };

// Reads from the capture pipes and feeds standard input until all are closed and `child` (a
// pidfd, when the run has a deadline) tells that the program has ended. Stops early when a
// captured stream would grow past `limit` (keeping that much) or at `deadline`.
PumpEnd pump(UniqueFd& in, std::string_view input, UniqueFd& out, std::string& outText,
             UniqueFd& err, std::string& errText, UniqueFd& child, size_t limit,
             std::optional<std::chrono::steady_clock::time_point> deadline) {
  size_t written = 0;
  if (in.Valid()) ::fcntl(in.Get(), F_SETFL, O_NONBLOCK);
  while (in.Valid() || out.Valid() || err.Valid() || child.Valid()) {
    pollfd fds[4];
    int n = 0;
    auto add = [&](UniqueFd& fd, short events) {
      if (fd.Valid()) fds[n++] = pollfd{fd.Get(), events, 0};
    };
    add(in, POLLOUT);
    add(out, POLLIN);
    add(err, POLLIN);
    add(child, POLLIN);
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return PumpEnd::PastDeadline;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    }
    if (::poll(fds, n, timeout) < 0) {
      if (errno == EINTR) continue;
      return PumpEnd::Done;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (child.Valid() && fds[i].fd == child.Get()) {
        child.Reset();  // ended; the caller reaps it
        continue;
      }
      if (in.Valid() && fds[i].fd == in.Get()) {
        ssize_t w = ::write(in.Get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.Reset();
        continue;
      }
      UniqueFd& fd = (out.Valid() && fds[i].fd == out.Get()) ? out : err;
      std::string& text = (&fd == &out) ? outText : errText;
      char buf[4096];
      ssize_t r = ::read(fd.Get(), buf, sizeof buf);
      if (r > 0) {
        if (text.size() + static_cast<size_t>(r) > limit) {
          text.append(buf, limit - text.size());
          return PumpEnd::TooMuchOutput;
        }
        text.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    }
  }
  return PumpEnd::Done;
}

// The kernel's clone_args, as far as CLONE_INTO_CGROUP needs it (Linux 5.7).
struct CloneArgs {
  uint64_t flags;
  uint64_t pidfd;
  uint64_t childTid;
  uint64_t parentTid;
  uint64_t exitSignal;
  uint64_t stack;
  uint64_t stackSize;
  uint64_t tls;
  uint64_t setTid;
  uint64_t setTidSize;
  uint64_t cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

// The kernel's sigaction, for SIG_DFL.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

// How long a child may take from its birth to the exec of its program: a few system calls.
constexpr int kExecLimitMs = 10'000;

// The child of clone3, which shares nothing but copies of the daemon's memory and descriptors:
// raw system calls only (no allocation, no lock, no sanitizer interceptor). Never returns.
[[noreturn]] void placedChild(const char* path, char* const* argv, char* const* envp,
                              const SpawnOptions& opts, int errFd) {
  auto fail = [errFd](long err) {
    const int code = static_cast<int>(-err);
    ::syscall(SYS_write, errFd, &code, sizeof code);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
  };
  auto check = [&fail](long rc) {
    if (rc < 0) fail(-errno);
    return rc;
  };
  // Its own code from here to the exec only: whatever the program forks later is born where
  // it is now.
  for (int fd : opts.placement->joinProcs) {
    if (check(::syscall(SYS_write, fd, "0", 1)) != 1) fail(-EIO);
  }
  // Raising a lowered score always works; lowering a raised one needs CAP_SYS_RESOURCE, and
  // without it the program keeps the daemon's higher score, which only puts itself at risk.
  const long oom =
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (oom >= 0) {
    ::syscall(SYS_write, oom, "0", 1);
    ::syscall(SYS_close, oom);
  }

  KernelSigaction dfl{};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, 8);
  }
  const uint64_t none = 0;
  check(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, 8));
  if (opts.newSession) check(::syscall(SYS_setsid));
  const int streams[3] = {opts.stdinFd, opts.stdoutFd, opts.stderrFd};
  for (int target = 0; target < 3; ++target) {
    const int from = streams[target];
    if (from < 0) continue;
    if (from == target) {
      check(::syscall(SYS_fcntl, target, F_SETFD, 0));
    } else {
      check(::syscall(SYS_dup3, from, target, 0));
    }
  }
  // Not closed: the error pipe must stay open until the exec succeeds.
  check(::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC));
  ::syscall(SYS_execve, path, argv, envp);
  fail(-errno);
  __builtin_unreachable();
}

std::expected<pid_t, Error> spawnPlaced(const SpawnOptions& opts, char* const* argv,
                                        char* const* envp) {
  const std::string what = fmt::format("fork/exec {}", opts.path);
  if (opts.path.find('/') == std::string::npos) return std::unexpected(New(what + ": no path"));
  auto pipe = makePipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto& [errRead, errWrite] = *pipe;
  CloneArgs args{};
  args.flags = kCloneIntoCgroup;
  args.exitSignal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(opts.placement->cgroupFd);
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0) return std::unexpected(SysError(what + ": clone3", errno));
  if (pid == 0) placedChild(opts.path.c_str(), argv, envp, opts, errWrite.Get());
  errWrite.Reset();

  int code = 0;
  size_t got = 0;
  pollfd fd{errRead.Get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExecLimitMs);
  while (got < sizeof code) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      code = ETIMEDOUT;
      break;
    }
    const ssize_t n =
        ::read(errRead.Get(), reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed by the exec: the program runs
    got += static_cast<size_t>(n);
  }
  if (got == 0 && code == 0) return static_cast<pid_t>(pid);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(SysError(what, code != 0 ? code : EIO));
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::expected<pid_t, Error> Spawn(const SpawnOptions& opts) {
  // The child is its waiter's from the start: it may end before posix_spawn returns.
  beginHold();
  struct EndHold {
    ~EndHold() { endHold(); }
  } endHoldOnExit;
  SpawnActions actions;
  SpawnAttributes attr;

  if (opts.placement) {
    // The placed child closes everything past its streams before its program runs.
    if (!opts.passFds.empty()) {
      return std::unexpected(New(fmt::format("fork/exec {}: descriptors to pass and a placement",
                                             opts.path)));
    }
    CStrings argv(opts.argv);
    std::vector<std::string> ownEnv;
    if (opts.env.empty()) ownEnv = CurrentEnvironment();
    CStrings envp(opts.env.empty() ? ownEnv : opts.env);
    std::expected<pid_t, Error> pid = spawnPlaced(opts, argv.ptrs.data(), envp.ptrs.data());
    if (pid) {
      OwnChildren& own = ownChildren();
      std::lock_guard lock(own.mutex);
      ++own.waited[*pid];
    }
    return pid;
  }

  // The daemon blocks and ignores signals for itself; a child starts clean.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(attr.Get(), &empty);
  posix_spawnattr_setsigdefault(attr.Get(), &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr.Get(), flags);

  if (opts.stdinFd >= 0) posix_spawn_file_actions_adddup2(actions.Get(), opts.stdinFd, 0);
  if (opts.stdoutFd >= 0) posix_spawn_file_actions_adddup2(actions.Get(), opts.stdoutFd, 1);
  if (opts.stderrFd >= 0) posix_spawn_file_actions_adddup2(actions.Get(), opts.stderrFd, 2);
  // Copies above every target first, so that no hand-over overwrites the source of the next.
  std::vector<UniqueFd> passed;
  const int first = 3;
  const int above = first + static_cast<int>(opts.passFds.size()) + 64;
  for (std::size_t i = 0; i < opts.passFds.size(); ++i) {
    passed.emplace_back(::fcntl(opts.passFds[i], F_DUPFD_CLOEXEC, above));
    if (!passed.back().Valid()) {
      return std::unexpected(
          SysError(fmt::format("fork/exec {}: pass descriptor", opts.path), errno));
    }
    posix_spawn_file_actions_adddup2(actions.Get(), passed.back().Get(),
                                     first + static_cast<int>(i));
  }
  // Libraries open descriptors without close-on-exec (Asio's sockets among them): a child must
  // never inherit the daemon's listener or a client's connection. After the dup2 actions, whose
  // sources may lie above 2.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(
          actions.Get(), first + static_cast<int>(opts.passFds.size()));
      rc != 0) {
    return std::unexpected(SysError(fmt::format("fork/exec {}", opts.path), rc));
  }

  CStrings argv(opts.argv);
  std::vector<std::string> ownEnv;
  if (opts.env.empty()) ownEnv = CurrentEnvironment();
  CStrings envp(opts.env.empty() ? ownEnv : opts.env);

  pid_t pid = 0;
  const bool search = opts.path.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, opts.path.c_str(), actions.Get(), attr.Get(),
                                   argv.ptrs.data(), envp.ptrs.data())
                  : ::posix_spawn(&pid, opts.path.c_str(), actions.Get(), attr.Get(),
                                  argv.ptrs.data(), envp.ptrs.data());
  if (rc != 0) {
    if (search && rc == ENOENT) {
      return std::unexpected(Errorf("exec: \"{}\": executable file not found in $PATH", opts.path));
    }
    return std::unexpected(SysError(fmt::format("fork/exec {}", opts.path), rc));
  }
  {
    OwnChildren& own = ownChildren();
    std::lock_guard lock(own.mutex);
    ++own.waited[pid];
  }
  return pid;
}

void ChildReaped(pid_t pid) {
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mutex);
  auto it = own.waited.find(pid);
  if (it != own.waited.end() && --it->second == 0) own.waited.erase(it);
}

bool IsSpawnedChild(pid_t pid) {
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mutex);
  return own.waited.contains(pid);
}

ForkHold::ForkHold() { beginHold(); }

ForkHold::~ForkHold() { endHold(); }

void ReapAdopted() {
  OwnChildren& own = ownChildren();
  std::lock_guard lock(own.mutex);
  if (own.holds > 0) {
    own.pending = true;
    return;
  }
  // One ended child, left in place: none at all is the usual answer, and needs no look at /proc.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
  for (pid_t pid : endedChildren()) {
    if (own.waited.contains(pid)) continue;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

Error StatusError(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    int code = WEXITSTATUS(waitStatus);
    if (code == 0) return {};
    return Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(waitStatus)) {
    const char* name = sigdescr_np(WTERMSIG(waitStatus));
    return Errorf("signal: {}", name ? name : std::to_string(WTERMSIG(waitStatus)));
  }
  return Errorf("wait status {}", waitStatus);
}

Error WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  ChildReaped(pid);
  return StatusError(status);
}

Error RunToEnd(std::vector<std::string> argv, Output output) {
  std::expected<CommandResult, Error> r =
      RunCommand({.argv = std::move(argv), .out = output, .err = output});
  return r ? Error{} : r.error();
}

Error RunCommandWithOutput(const Command& cmd, CommandResult& output) {
  output = {};
  if (cmd.argv.empty()) return New("exec: no command");

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd inR, inW, outR, outW, errR, errW;
  if (cmd.input) {
    auto p = makePipe();
    if (!p) return p.error();
    std::tie(inR, inW) = std::move(*p);
  }
  if (cmd.out == Output::Capture) {
    auto p = makePipe();
    if (!p) return p.error();
    std::tie(outR, outW) = std::move(*p);
  }
  if (cmd.err == Output::Capture) {
    auto p = makePipe();
    if (!p) return p.error();
    std::tie(errR, errW) = std::move(*p);
  }
  auto streamFd = [&](Output mode, const UniqueFd& pipeW) {
    switch (mode) {
      case Output::Inherit:
        return -1;
      case Output::Capture:
        return pipeW.Get();
      case Output::Discard:
        return devnull.Get();
      case Output::Merge:
        return -1;
    }
    return -1;
  };

  SpawnOptions opts;
  opts.path = cmd.argv.front();
  opts.argv = cmd.argv;
  opts.env = cmd.env;
  opts.newSession = cmd.newSession;
  opts.stdinFd = cmd.input ? inR.Get() : devnull.Get();
  opts.stdoutFd = streamFd(cmd.out, outW);
  opts.stderrFd = streamFd(cmd.err, errW);
  if (cmd.err == Output::Merge) opts.stderrFd = opts.stdoutFd >= 0 ? opts.stdoutFd : 1;
  const auto started = std::chrono::steady_clock::now();
  auto pid = Spawn(opts);
  // The child holds its own copies now; ours must go so that reads see end of file.
  inR.Reset();
  outW.Reset();
  errW.Reset();
  if (!pid) return pid.error();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  UniqueFd child;
  if (cmd.deadline.count() > 0) {
    deadline = started + cmd.deadline;
    // Through syscall: this C library's header lacks C++ linkage for pidfd_open.
    child.Reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  }
  const PumpEnd end =
      pump(inW, cmd.input ? std::string_view(*cmd.input) : std::string_view(), outR, output.out,
           errR, output.err, child, cmd.outputLimit, deadline);
  if (end != PumpEnd::Done) {
    // Its group too: what a wrapper (runuser) started would outlive it. Whatever still holds
    // the pipes then finds them closed.
    ::kill(cmd.newSession ? -*pid : *pid, SIGKILL);
    inW.Reset();
    outR.Reset();
    errR.Reset();
  }
  Error status = WaitChild(*pid);
  if (end == PumpEnd::TooMuchOutput) {
    return Errorf("more than {} bytes of output", cmd.outputLimit);
  }
  if (end == PumpEnd::PastDeadline) return Errorf("no end within {} ms", cmd.deadline.count());
  return status;
}

std::expected<CommandResult, Error> RunCommand(const Command& cmd) {
  CommandResult output;
  if (Error err = RunCommandWithOutput(cmd, output)) return std::unexpected(err);
  return output;
}

}  // namespace plimo
