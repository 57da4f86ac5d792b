/*
 * Forks children that enter the worker's restrictions, then judges them by how they end or by what
 * /proc shows of them. The filter tests hand a table of steps to one helper, which runs a step in
 * a fresh child and turns the wait status into an exit code or a signal. A forbidden step must die
 * of SIGSYS, a permitted one must exit 0. The full sandbox test instead holds its child alive with
 * two pipes while the parent reads its state. The last test calls the checks directly, in the
 * test's own process, and compares error texts.
 */
#include "runtime/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/pam_account.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo {
namespace {

// What the child does once the filter is in; returning true is a pass (exit 0).
using Step = std::function<bool(int listenFd)>;

// How a child ended. An exit fills `exited` and `code`, a death by signal fills `signal`; the
// untouched fields keep values that cannot be taken for the other outcome: code -1, signal 0.
struct Ended {
  bool exited = false;
  int code = -1;
  int signal = 0;
};

// Forks a child that loads the worker's filter for `listenFd`, runs `step` and exits.
Ended runFiltered(int listenFd, const Step& step) {
  // The filter goes into a child because it stays for the life of a process and would otherwise
  // bind the test program too.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit 3 keeps a filter that failed to load apart from a step that returned false (1). _exit
    // also skips the exit handlers and buffered output inherited from the test program.
    if (LoadWorkerFilter(listenFd)) ::_exit(3);
    ::_exit(step(listenFd) ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  Ended e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

// The port is left 0, so the kernel picks a free one and two listeners can exist side by side.
// Non-blocking matters to the accept step, which would otherwise wait for a client that never
// comes.
UniqueFd listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.Get(), 4), 0);
  return fd;
}

struct Case {
  std::string name;
  Step step;
};

// Returning at all is the failure here: a call refused with a plain error gives exit 1, which
// still counts as having passed the filter. Most steps use raw syscall() to fix the call number,
// since a C library wrapper may choose another, as open() does with openat.
TEST(WorkerFilterTest, ForbiddenCallsEndTheProcess) {
  UniqueFd listen = listener();
  // Same kind of socket as the permitted one, so only the descriptor number tells them apart.
  // Close-on-exec does not matter, as a fork keeps both open.
  UniqueFd other = listener();
  const int otherFd = other.Get();
  // Taken before the fork; in the child, getpid() would name the child itself. The step sends
  // signal 0, which only probes and harms nothing if let through.
  const pid_t parent = ::getpid();
  const Case cases[] = {
      {"execve",
       [](int) {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::syscall(SYS_execve, "/bin/true", argv, nullptr);
         // Reached only if execve came back with an error. A successful one would run /bin/true,
         // which exits 0 as well, so both ways show up as an exit.
         return true;
       }},
      {"open", [](int) { return ::syscall(SYS_open, "/etc/passwd", O_RDONLY) >= 0; }},
      {"openat", [](int) { return ::syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY) >= 0; }},
      {"socket inet", [](int) { return ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0) >= 0; }},
      {"socket unix", [](int) { return ::syscall(SYS_socket, AF_UNIX, SOCK_DGRAM, 0) >= 0; }},
      {"socketpair",
       [](int) {
         int fds[2];
         return ::syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, fds) == 0;
       }},
      {"accept on another socket",
       [otherFd](int) { return ::syscall(SYS_accept4, otherFd, nullptr, nullptr, 0) >= 0; }},
      {"connect", [](int) { return ::syscall(SYS_connect, 0, nullptr, 0) == 0; }},
      {"ptrace", [](int) { return ::syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0) == 0; }},
      {"kill of another process", [parent](int) { return ::syscall(SYS_kill, parent, 0) == 0; }},
      {"mount", [](int) { return ::syscall(SYS_mount, "none", "/mnt", "tmpfs", 0, 0) == 0; }},
      {"bpf", [](int) { return ::syscall(SYS_bpf, BPF_PROG_LOAD, nullptr, 0) >= 0; }},
      {"a new process", [](int) { return ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) >= 0; }},
      {"executable memory",
       [](int) {
         return ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
                MAP_FAILED;
       }},
      {"memory made executable",
       [](int) {
         // This mapping has to succeed, so that the mprotect is the call that ends the child; a
         // failed mapping would give exit 1 and fail the case.
         void* p =
             ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return p != MAP_FAILED && ::mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0;
       }},
      {"setuid", [](int) { return ::syscall(SYS_setuid, 0) == 0; }},
      {"unshare", [](int) { return ::syscall(SYS_unshare, 0) == 0; }},
      {"chroot", [](int) { return ::syscall(SYS_chroot, "/") == 0; }},
      {"a file's mode", [](int) { return ::syscall(SYS_chmod, "/tmp", 0777) == 0; }},
  };
  for (const Case& c : cases) {
    const Ended e = runFiltered(listen.Get(), c.step);
    // Both checks are needed: a crash by SIGSEGV, say, is no exit either, but it is not the
    // filter's doing.
    EXPECT_FALSE(e.exited) << c.name << " passed the filter (exit " << e.code << ")";
    EXPECT_EQ(e.signal, SIGSYS) << c.name;
  }
}

// glibc's allocator under the filter, in a program of its own (this one's allocator may be a
// sanitizer's, and a forked child would inherit what it already learnt): a thread's heap shrunk
// for the first time, as when many connections close, must not end the process. glibc reads
// /proc/sys/vm/overcommit_memory then, unless all threads allocate from the main arena.
TEST(WorkerFilterTest, AThreadHeapThatShrinksPasses) {
  std::expected<CommandResult, Error> run =
      RunCommand({.argv = {std::string(PLIMO_FIXTURE_DIR) + "/filtered_heap"}});
  EXPECT_TRUE(run) << run.error().Text();  // "signal: Bad system call" when the filter killed it
}

TEST(WorkerFilterTest, WhatTheWorkerNeedsPasses) {
  UniqueFd listen = listener();
  const Case cases[] = {
      {"nothing", [](int) { return true; }},
      {"threads that wait for each other",
       [](int) {
         std::mutex m;
         std::condition_variable cv;
         bool done = false;
         // Starting a thread also clones, yet must pass, while the bare clone with SIGCHLD in the
         // test above must not.
         std::thread t([&] {
           std::lock_guard lock(m);
           done = true;
           cv.notify_one();
         });
         {
           std::unique_lock lock(m);
           cv.wait(lock, [&] { return done; });
         }
         t.join();
         return done;
       }},
      {"many threads that allocate",
       [](int) {
         std::vector<std::thread> threads;
         threads.reserve(32);
         std::atomic<int> done{0};
         for (int i = 0; i < 32; ++i) {
           threads.emplace_back([&done] {
             // 200 characters do not fit inside a std::string object, so each thread makes about a
             // hundred heap allocations while the others do the same.
             std::vector<std::string> v(100, std::string(200, 'x'));
             done += v.size() == 100 ? 1 : 0;
           });
         }
         for (std::thread& t : threads) t.join();
         return done == 32;
       }},
      {"memory, large and small",
       [](int) {
         // 64 MiB is too large for glibc's heap and gets a mapping of its own, while the single
         // int comes from the heap.
         std::vector<char> big(64 << 20, 'x');
         auto* small = new int(5);
         const bool ok = big[1000] == 'x' && *small == 5;
         delete small;
         return ok;
       }},
      {"readable and writable mappings",
       [](int) {
         void* p =
             ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         // Taking write access away from the first page is allowed; the forbidden mprotect differs
         // in asking for PROT_EXEC.
         return p != MAP_FAILED && ::mprotect(p, 4096, PROT_READ) == 0 && ::munmap(p, 1 << 20) == 0;
       }},
      {"accept on the listening socket",
       [](int fd) {
         // Nobody connects: a non-blocking accept says so, and the call itself passes.
         return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK) < 0 &&
                errno == EAGAIN;
       }},
      {"random bytes",
       [](int) {
         char buf[32];
         return ::getrandom(buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
       }},
      {"clocks and sleeps",
       [](int) {
         timespec ts{};
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         return ::clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
       }},
      {"a signal to its own thread",
       [](int) { return ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0) == 0; }},
      {"descriptor flags",
       [](int fd) {
         // Status flags belong to the open socket, which the parent shares. O_NONBLOCK is already
         // set, so the call is exercised without changing anything for later cases.
         const int flags = ::fcntl(fd, F_GETFL);
         return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
       }},
      {"a write to standard error", [](int) { return ::write(STDERR_FILENO, "", 0) == 0; }},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a child that starts threads after the fork of a process that had
    // some; the other builds run these cases.
    if (c.name.find("threads") != std::string::npos) continue;
#endif
    const Ended e = runFiltered(listen.Get(), c.step);
    EXPECT_TRUE(e.exited) << c.name << " ended by signal " << e.signal;
    EXPECT_EQ(e.code, 0) << c.name;
  }
}

// A child that enters the sandbox and waits, looked at from outside as an attacker on the host
// would: its ids, groups, capabilities, no_new_privs, filter, root and limits.
TEST(SandboxTest, AChildInTheSandboxHasNothingLeft) {
  PLIMO_SKIP_UNLESS_ROOT();
  testing::TempDir dir;
  const std::string root = (dir / "empty").string();
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  UniqueFd listen = listener();
  int ready[2], release[2];
  // `ready` tells the parent that the child is inside; `release` keeps the child alive until the
  // parent has looked. Each side closes the ends it does not use, so that a read sees end of file
  // when the other side is gone instead of hanging.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // nobody's ids: what a fresh Debian has; the sandbox needs no account of its own to be tested.
  const SandboxOptions options{.uid = 65534,
                               .gid = 65534,
                               .root = root,
                               .listenFd = listen.Get(),
                               .openFiles = 64,
                               .threads = 32};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Groups of its own, which the sandbox must drop.
    const gid_t groups[] = {0, 4};
    // Without extra groups to begin with, the empty Groups field checked below would prove little.
    if (::setgroups(2, groups) != 0) ::_exit(5);
    if (Error err = EnterSandbox(options)) {
      (void)::write(STDERR_FILENO, err.Text().data(), err.Text().size());
      ::_exit(3);
    }
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Blocks until the child's byte arrives, or returns 0 if the child exited early and closed its
  // end.
  const bool entered = ::read(ready[0], &c, 1) == 1;
  // From here until release[1] is closed the child waits in read(), so its /proc entries describe
  // a live process.
  std::map<std::string, std::string> status = testing::ProcStatus(pid);
  std::error_code ec;
  const std::filesystem::path seenRoot =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/root", ec);
  const std::filesystem::path seenCwd =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  std::ifstream limitsFile("/proc/" + std::to_string(pid) + "/limits");
  const std::string limits((std::istreambuf_iterator<char>(limitsFile)), {});
  ::close(release[1]);
  ::close(ready[0]);
  int wstatus = 0;
  // Reaped before `entered` is asserted, so a failed entry leaves no zombie and its exit code can
  // be reported: 5 for setgroups, 3 for the sandbox, 4 for the pipe.
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(entered) << "the child did not enter the sandbox (exit " << WEXITSTATUS(wstatus)
                       << ")";
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  // Uid and Gid list the real, effective, saved and filesystem ids; a single one left at 0 would
  // be a way back to root. Seccomp 2 means filter mode.
  const struct {
    std::string field;
    std::string want;
  } fields[] = {
      {"Uid", "65534\t65534\t65534\t65534"},
      {"Gid", "65534\t65534\t65534\t65534"},
      {"Groups", ""},
      {"CapInh", "0000000000000000"},
      {"CapPrm", "0000000000000000"},
      {"CapEff", "0000000000000000"},
      {"CapBnd", "0000000000000000"},
      {"CapAmb", "0000000000000000"},
      {"NoNewPrivs", "1"},
      {"Seccomp", "2"},
  };
  for (const auto& f : fields) EXPECT_EQ(status[f.field], f.want) << f.field;
  EXPECT_EQ(seenRoot, root);
  // Checked apart from the root because chroot() alone does not move the working directory.
  EXPECT_EQ(seenCwd, root);
  // The columns are the soft and the hard limit. The hard one must drop too, or the process could
  // raise the soft one again.
  EXPECT_NE(limits.find("Max open files            64                   64"), std::string::npos)
      << limits;
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;
}

TEST(SandboxTest, RefusesRootAndAnUnfitRoot) {
  // Either id being 0 is enough for a refusal. It must come before any change, since this runs in
  // the test program itself.
  EXPECT_EQ(EnterSandbox({.uid = 0, .gid = 1000, .root = "/var/empty"}).Text(),
            "sandbox: refusing to run as root");
  EXPECT_EQ(EnterSandbox({.uid = 1000, .gid = 0, .root = "/var/empty"}).Text(),
            "sandbox: refusing to run as root");

  testing::TempDir dir;
  const std::string base = dir.Path().string();
  const std::string full = base + "/full";
  ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((full + "/x").c_str(), 0755), 0);
  const std::string open = base + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), chmod's is not.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string empty = base + "/empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  const std::string link = base + "/link";
  ASSERT_EQ(::symlink(empty.c_str(), link.c_str()), 0);

  // The directories belong to whoever runs the test. For an ordinary user the owner is the first
  // complaint, even for the full or the writable one; the link and the missing path fail at the
  // open, so their text is the same for both.
  const bool root = ::geteuid() == 0;
  const struct {
    std::string path;
    std::string want;  // empty: fit
  } cases[] = {
      {full, root ? full + ": not empty" : full + ": not owned by root"},
      {open, root ? open + ": writable by others" : open + ": not owned by root"},
      {link, "open " + link + ": Not a directory"},
      {base + "/none", "open " + base + "/none: No such file or directory"},
      {empty, root ? "" : empty + ": not owned by root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSandboxRoot(c.path).Text(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace plimo
