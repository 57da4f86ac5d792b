#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plimo::testing {

/// Copies the sleeper fixture into `dir` as `name`, so that its processes carry that kernel
/// name; readable and executable by everyone.
std::filesystem::path CopySleeper(const std::filesystem::path& dir, const std::string& name);

/// Polls `pred` until it holds; false when `timeout` passes first.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// The kernel short name of a process; empty when it is gone.
std::string ProcName(pid_t pid);

/// The state letter of a process ('Z' for a zombie); 0 when it is gone.
char ProcState(pid_t pid);

/// The parent of a process; 0 when it is gone.
pid_t ParentOf(pid_t pid);

/// The daemon's network worker: the child of `daemon` run with the worker's hidden argument;
/// 0 when there is none.
pid_t NetworkWorkerOf(pid_t daemon);

/// Whether the process ignores SIGTERM.
bool IgnoresTerm(pid_t pid);

/// One process as the kernel knows it: its id and its start time, so that a later process that
/// gets the same id is never taken for it.
struct ProcessRef {
  pid_t pid = 0;
  unsigned long long start = 0;
};

/// The process with this id now; start 0 when there is none.
ProcessRef RefOf(pid_t pid);

/// Whether the process still runs (a zombie has ended).
bool Running(const ProcessRef& process);

/// Every process id in /proc now.
std::vector<pid_t> ProcessIds();

/// The NUL-separated entries of /proc/<pid>/<file> (cmdline, environ).
std::vector<std::string> ProcList(pid_t pid, const char* file);

/// The number at the start of the field `name` of /proc/<pid>/status (kB for the memory fields,
/// the real user for "Uid"); -1 when the process is gone or has no such field.
long StatusField(pid_t pid, const std::string& name);

/// The fields of /proc/<pid>/status by name, each value without its leading blanks; empty when
/// the process is gone.
std::map<std::string, std::string> ProcStatus(pid_t pid);

/// The real user of a process; -1 when it is gone.
uid_t RealUid(pid_t pid);

/// Every running process on the host with this kernel name (and real user, when given).
std::vector<pid_t> Named(const std::string& name, std::optional<uid_t> uid = std::nullopt);

/// Every process below `pid` now, children before grandchildren.
std::vector<ProcessRef> Descendants(pid_t pid);

/// Every process whose real user is `uid` now.
std::vector<ProcessRef> ProcessesOf(uid_t uid);

/// The processes of the account that have not ended.
std::vector<ProcessRef> LiveProcessesOf(uid_t uid);

/// "pid(name state ppid wchan masks) " for each process, for failure messages.
std::string Describe(const std::vector<ProcessRef>& processes);

/// Ends each process that still runs: SIGTERM, then SIGKILL for those that outlive `grace`;
/// waits (up to 5 s more) until they are gone. Children of ours among them are reaped.
void EndProcesses(const std::vector<ProcessRef>& processes,
                  std::chrono::milliseconds grace = std::chrono::seconds(3));

/// Starts `path` (a sleeper copy) as a child of ours on the id `freed`, which must be free, by
/// setting the id the kernel hands out next in this PID namespace (/proc/sys/kernel/ns_last_pid,
/// root only). Another process may take the id first; a few tries are made. The child's id, 0
/// when the id could not be had, -1 when ids cannot be chosen here.
pid_t StartOnFreedId(pid_t freed, const std::string& path);

/// Ends a child of ours on destruction, and every process it started, whatever the test's
/// outcome. Release() hands the child back to the test.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid);
  ~ChildGuard();
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  pid_t Release();

 private:
  ProcessRef child_;
};

}  // namespace plimo::testing
