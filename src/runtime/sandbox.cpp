#include "runtime/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <malloc.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "runtime/unique_fd.h"

namespace plimo {
namespace {

struct FilterDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};
using Filter = std::unique_ptr<void, FilterDeleter>;

// Calls with no argument worth checking: reads and writes on descriptors it holds, the event
// loop, timers, memory, threads and their signals, and the ends of the process.
constexpr std::array kPlainCalls = {
    "read",
    "write",
    "readv",
    "writev",
    "pread64",
    "pwrite64",
    "recvfrom",
    "recvmsg",
    "recvmmsg",
    "sendto",
    "sendmsg",
    "sendmmsg",
    "close",
    "shutdown",
    "getsockopt",
    "setsockopt",
    "getsockname",
    "getpeername",
    "epoll_create1",
    "epoll_wait",
    "epoll_pwait",
    "epoll_pwait2",
    "epoll_ctl",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "eventfd2",
    "timerfd_create",
    "timerfd_settime",
    "timerfd_gettime",
    "futex",
    "futex_waitv",
    "nanosleep",
    "clock_nanosleep",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "getrandom",
    "munmap",
    "mremap",
    "madvise",
    "brk",
    "membarrier",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "sched_yield",
    "sched_getaffinity",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "getpid",
    "gettid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getrlimit",
    "prlimit64",
    "exit",
    "exit_group",
    "restart_syscall",
    "fstat",
    "newfstatat",
    "lseek",
    "dup",
    "uname",
};

// What a call outside the list meets: the whole process ends, with SIGSYS.
constexpr uint32_t kForbidden = SCMP_ACT_KILL_PROCESS;

// Adds `name` with `args`; a call this architecture lacks has nothing to allow.
Error allow(void* ctx, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
  const int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return {};
  const int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, static_cast<unsigned>(args.size()),
                                        args.size() == 0 ? nullptr : args.begin());
  if (rc != 0) return SysError(fmt::format("seccomp: allow {}", name), -rc);
  return {};
}

Error buildFilter(void* ctx, int listenFd) {
  for (const char* name : kPlainCalls) {
    if (Error err = allow(ctx, name)) return err;
  }
  const auto fd = static_cast<scmp_datum_t>(listenFd);
  // Connections come only from the listening socket it was given.
  for (const char* name : {"accept", "accept4"}) {
    if (Error err = allow(ctx, name, {SCMP_A0(SCMP_CMP_EQ, fd)})) return err;
  }
  // Memory it maps or changes may be read and written, never run.
  for (const char* name : {"mmap", "mprotect", "pkey_mprotect"}) {
    if (Error err = allow(ctx, name, {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)})) return err;
  }
  // Threads, and no other kind of process. glibc tries clone3 first and takes clone when the
  // kernel says it has none; clone3's flags sit behind a pointer no filter can read.
  if (Error err = allow(ctx, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)})) {
    return err;
  }
  if (const int nr = seccomp_syscall_resolve_name("clone3"); nr != __NR_SCMP_ERROR) {
    if (const int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), nr, 0); rc != 0) {
      return SysError("seccomp: clone3", -rc);
    }
  }
  // Signals only to its own threads (abort, a thread's wake-up).
  const auto pid = static_cast<scmp_datum_t>(::getpid());
  if (Error err = allow(ctx, "tgkill", {SCMP_A0(SCMP_CMP_EQ, pid)})) return err;
  // Descriptor flags the event loop sets on its sockets.
  for (int cmd : {F_GETFL, F_SETFL, F_GETFD, F_SETFD}) {
    if (Error err = allow(ctx, "fcntl", {SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(cmd))})) {
      return err;
    }
  }
  for (unsigned long req :
       {static_cast<unsigned long>(FIONBIO), static_cast<unsigned long>(FIONREAD)}) {
    if (Error err = allow(ctx, "ioctl", {SCMP_A1(SCMP_CMP_EQ, req)})) return err;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers probe memory through a pipe when a thread starts; a pipe reaches nothing.
  if (Error err = allow(ctx, "pipe2")) return err;
#endif
  // Thread names for ps and the records.
  if (Error err = allow(ctx, "prctl", {SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME)})) return err;
  return {};
}

// The highest capability number this kernel knows.
int lastCapability() {
  int last = CAP_LAST_CAP;
  // Newer kernels know more than these headers; PR_CAPBSET_READ tells where they end.
  while (::prctl(PR_CAPBSET_READ, last + 1, 0, 0, 0) >= 0) ++last;
  return last;
}

Error setLimit(int resource, rlim_t value, std::string_view name) {
  if (value == 0) return {};
  rlimit lim{};
  if (::getrlimit(resource, &lim) != 0) return SysError(fmt::format("getrlimit {}", name), errno);
  // Only ever lowered: the hard limit cannot be raised without CAP_SYS_RESOURCE.
  lim.rlim_max = std::min(lim.rlim_max, value);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(resource, &lim) != 0) return SysError(fmt::format("setrlimit {}", name), errno);
  return {};
}

Error dropBoundingSet() {
  const int last = lastCapability();
  for (int cap = 0; cap <= last; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      return SysError(fmt::format("drop capability {} from the bounding set", cap), errno);
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return SysError("clear ambient capabilities", errno);
  }
  return {};
}

Error checkNoCapabilities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return SysError("capget", errno);
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      return New("capabilities are left after the change of user");
    }
  }
  for (int cap = 0; cap <= lastCapability(); ++cap) {
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) {
      return New("capabilities are left in the bounding set");
    }
  }
  return {};
}

}  // namespace

Error LoadWorkerFilter(int listenFd) {
  // Every thread allocates from the main arena: glibc opens files the filter forbids for a
  // thread's own arena (/sys for the CPU count as it makes one, and
  // /proc/sys/vm/overcommit_memory the first time its heap shrinks, as when many connections
  // close). Called before the threads start.
  (void)::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe)
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return SysError("set no_new_privs", errno);
  Filter ctx(seccomp_init(kForbidden));
  if (!ctx) return New("seccomp: cannot make a filter");
  // Every thread, also those the libraries started before.
  if (const int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1); rc != 0) {
    return SysError("seccomp: synchronise threads", -rc);
  }
  if (Error err = buildFilter(ctx.get(), listenFd)) return err;
  if (const int rc = seccomp_load(ctx.get()); rc != 0) return SysError("seccomp: load", -rc);
  return {};
}

Error CheckSandboxRoot(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) return SysError(fmt::format("open {}", path), errno);
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return SysError(fmt::format("stat {}", path), errno);
  if (st.st_uid != 0) return Errorf("{}: not owned by root", path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Errorf("{}: writable by others", path);
  DIR* entries = ::fdopendir(dir.Release());
  if (entries == nullptr) return SysError(fmt::format("read {}", path), errno);
  Error err;
  while (const dirent* e = ::readdir(entries)) {  // NOLINT(concurrency-mt-unsafe): own stream
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      err = Errorf("{}: not empty", path);
      break;
    }
  }
  ::closedir(entries);
  return err;
}

Error EnterSandbox(const SandboxOptions& o) {
  if (o.uid == 0 || o.gid == 0) return New("sandbox: refusing to run as root");
  if (Error err = CheckSandboxRoot(o.root)) return Wrapf(err, "sandbox: {}", err);
  if (Error err = setLimit(RLIMIT_NOFILE, o.openFiles, "open files")) return err;
  if (Error err = setLimit(RLIMIT_DATA, o.dataBytes, "data")) return err;
  if (Error err = setLimit(RLIMIT_NPROC, o.threads, "tasks")) return err;
  // A core file would hold what the process held: passwords, the TLS key.
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) return SysError("setrlimit core", errno);
  if (Error err = dropBoundingSet()) return err;
  if (::chroot(o.root.c_str()) != 0) return SysError(fmt::format("chroot {}", o.root), errno);
  if (::chdir("/") != 0) return SysError("chdir /", errno);
  if (::setgroups(0, nullptr) != 0) return SysError("setgroups", errno);
  if (::setresgid(o.gid, o.gid, o.gid) != 0) return SysError("setresgid", errno);
  if (::setresuid(o.uid, o.uid, o.uid) != 0) return SysError("setresuid", errno);
  // The change must be for good: root's ids and its capabilities cannot be taken back.
  if (::setresuid(0, 0, 0) == 0 || ::setresgid(0, 0, 0) == 0) {
    return New("sandbox: root's ids could be taken back");
  }
  if (Error err = checkNoCapabilities()) return Wrapf(err, "sandbox: {}", err);
  return LoadWorkerFilter(o.listenFd);
}

}  // namespace plimo
