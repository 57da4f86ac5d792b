/*
 * Reads /proc to find, describe and end the processes a test works with. A ProcessRef pairs a pid
 * with its start time, so a later check can tell the same process from a new one that got its
 * number. The listings build on ProcessIds and, for parents and owners, on one pass over the
 * process table; they are snapshots, and a process may end between two reads. EndProcesses and
 * ChildGuard take such refs and signal a pid only after Running has confirmed it.
 */
#include "support/processes.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "runtime/process.h"
#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

// The fields of /proc/<pid>/stat after the name.
std::string statTail(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // A program's name may itself hold spaces or ')', so the last ')' ends it: "12 (a) b) S 1" gives
  // "S 1".
  size_t close = stat.rfind(')');
  return close == std::string::npos ? std::string() : stat.substr(close + 2);
}

}  // namespace

std::filesystem::path CopySleeper(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path target = dir / name;
  // A copy that is already there may be running: it cannot be rewritten, and needs not be.
  std::filesystem::copy_file(std::filesystem::path(PLIMO_FIXTURE_DIR) / "sleeper", target,
                             std::filesystem::copy_options::skip_existing);
  ::chmod(target.c_str(), 0755);
  return target;
}

// The predicate runs before the clock is looked at, so it is tried at least once even with a zero
// timeout, and once more after the last sleep.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ProcName(pid_t pid) {
  std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

char ProcState(pid_t pid) {
  std::string tail = statTail(pid);
  return tail.empty() ? '\0' : tail[0];
}

// Gives 0 when the stat line cannot be read, the same value the kernel shows for a process without
// a visible parent.
pid_t ParentOf(pid_t pid) {
  std::istringstream fields(statTail(pid));
  char state = 0;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

pid_t NetworkWorkerOf(pid_t daemon) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (ParentOf(pid) != daemon) continue;
    const std::string cmdline = ReadFile("/proc/" + name + "/cmdline");
    // Each argument in cmdline ends with a NUL; including it in the search keeps a longer option
    // that merely starts the same from matching.
    if (cmdline.find(std::string("--network-worker") + '\0') != std::string::npos) return pid;
  }
  return 0;
}

bool IgnoresTerm(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n - 1: SIGTERM is 15, so a mask of 4000 (hex) shifted right by 14 gives 1.
      return (mask >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

ProcessRef RefOf(pid_t pid) {
  std::istringstream fields(statTail(pid));
  // After the name: state, then 19 fields up to the start time (field 22 of the whole line).
  std::string field;
  // Skips fields 3 (state) to 21, 19 in all, so the next read is field 22.
  for (int i = 0; i < 19 && fields >> field;) ++i;
  unsigned long long start = 0;
  // A start of 0 marks a process that could not be read; Running reports such a ref as ended.
  if (!(fields >> start)) return {pid, 0};
  return {pid, start};
}

bool Running(const ProcessRef& process) {
  if (process.pid <= 0 || process.start == 0) return false;
  ProcessRef now = RefOf(process.pid);
  // A reused pid shows another start time. A zombie counts as ended, since it only waits to be
  // reaped.
  return now.start == process.start && ProcState(process.pid) != 'Z';
}

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(dir)));
  }
  return out;
}

// Splits a NUL-separated file such as cmdline or environ. Empty items in the middle are kept, and
// the final NUL adds none: "a\0\0b\0" gives "a", "", "b".
std::vector<std::string> ProcList(pid_t pid, const char* file) {
  std::string text = ReadFile(fmt::format("/proc/{}/{}", pid, file));
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

long StatusField(pid_t pid, const std::string& name) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) {
      // Takes the first number only: for "Uid: 1000 0 0 0" that is 1000, the real user.
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(status, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// For a vanished process the -1 becomes the highest uid_t, which no account has, so Named filters
// it out.
uid_t RealUid(pid_t pid) { return static_cast<uid_t>(StatusField(pid, "Uid")); }

std::vector<pid_t> Named(const std::string& name, std::optional<uid_t> uid) {
  std::vector<pid_t> out;
  for (pid_t pid : ProcessIds()) {
    // The kernel cuts a program's comm to 15 characters, so a longer `name` does not match it.
    if (ProcName(pid) != name || ProcState(pid) == 'Z') continue;
    if (uid && RealUid(pid) != *uid) continue;
    out.push_back(pid);
  }
  return out;
}

namespace {

// Every process on the host with its parent.
std::vector<std::pair<pid_t, pid_t>> processTable() {
  std::vector<std::pair<pid_t, pid_t>> table;
  for (pid_t pid : ProcessIds()) {
    const pid_t parent = ParentOf(pid);
    // Leaves out processes that vanished, but also those whose parent is 0, such as pid 1.
    if (parent > 0) table.emplace_back(pid, parent);
  }
  return table;
}

}  // namespace

// Walks the tree level by level, so parents come before their children; `pid` itself is not
// included. A process whose parent has ended hangs under another one and is not found.
std::vector<ProcessRef> Descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [child, parent] : processTable()) children.emplace(parent, child);
  std::vector<ProcessRef> out;
  std::vector<pid_t> level = {pid};
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t p : level) {
      auto [from, to] = children.equal_range(p);
      for (auto it = from; it != to; ++it) {
        out.push_back(RefOf(it->second));
        next.push_back(it->second);
      }
    }
    level = std::move(next);
  }
  return out;
}

std::vector<ProcessRef> ProcessesOf(uid_t uid) {
  std::vector<ProcessRef> out;
  for (const auto& [pid, parent] : processTable()) {
    struct stat st {};
    // The owner of the /proc folder is the effective user, whereas RealUid gives the real one.
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid) {
      out.push_back(RefOf(pid));
    }
  }
  return out;
}

std::vector<ProcessRef> LiveProcessesOf(uid_t uid) {
  std::vector<ProcessRef> out;
  for (const ProcessRef& p : ProcessesOf(uid)) {
    if (Running(p)) out.push_back(p);
  }
  return out;
}

std::string Describe(const std::vector<ProcessRef>& processes) {
  std::string out;
  // State, parent, kernel wait and signal masks: what tells a hung process from a late one.
  for (const ProcessRef& p : processes) {
    const std::string wchan = ReadFile(fmt::format("/proc/{}/wchan", p.pid));
    std::string masks;
    std::istringstream status(ReadFile(fmt::format("/proc/{}/status", p.pid)));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
          line.starts_with("SigCgt:")) {
        masks += " " + line;
      }
    }
    out += fmt::format("{}({} {} ppid {} wchan {}{}) ", p.pid, ProcName(p.pid), ProcState(p.pid),
                       ParentOf(p.pid), wchan, masks);
  }
  return out;
}

void EndProcesses(const std::vector<ProcessRef>& processes, std::chrono::milliseconds grace) {
  // A child of ours stays a zombie until reaped, so reap whatever has ended on the way.
  auto gone = [](const ProcessRef& p) {
    ::waitpid(p.pid, nullptr, WNOHANG);
    return !Running(p);
  };
  auto allGone = [&] {
    bool all = true;
    // gone() stands on the left so that it runs, and reaps, for every process; after `all &&` it
    // would be skipped once one was still alive.
    for (const ProcessRef& p : processes) all = gone(p) && all;
    return all;
  };
  for (const ProcessRef& p : processes) {
    if (Running(p)) ::kill(p.pid, SIGTERM);
  }
  if (Eventually(allGone, grace)) return;
  for (const ProcessRef& p : processes) {
    if (Running(p)) ::kill(p.pid, SIGKILL);
  }
  // SIGKILL takes effect with a delay, so this waits again, but gives up silently after five
  // seconds.
  Eventually(allGone, std::chrono::seconds(5));
}

// The start time is read here, so the guard must be made while the child still exists, running or
// as a zombie.
ChildGuard::ChildGuard(pid_t pid) : child_(RefOf(pid)) {}

ChildGuard::~ChildGuard() {
  if (child_.pid <= 0) return;
  if (!Running(child_)) {
    ::waitpid(child_.pid, nullptr, WNOHANG);
    return;
  }
  std::vector<ProcessRef> all = {child_};
  // Collected before any signal: once the child dies, its children get another parent and can no
  // longer be found through it.
  for (const ProcessRef& p : Descendants(child_.pid)) all.push_back(p);
  EndProcesses(all);
}

pid_t ChildGuard::Release() { return std::exchange(child_, ProcessRef{}).pid; }

pid_t StartOnFreedId(pid_t freed, const std::string& path) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      // The kernel tries the number after the last one given out: to get 4321, 4320 is written.
      // Another process may take it first, hence the repeated attempts.
      last << freed - 1;
      last.flush();
      // Without the right to write this file the result is -1, distinct from the 0 for a failed
      // start or no luck in 20 attempts.
      if (!last.good()) return -1;
    }
    std::expected<pid_t, Error> pid = Spawn({.path = path, .argv = {path}});
    if (!pid) return 0;
    if (*pid == freed) return *pid;
    ::kill(*pid, SIGKILL);
    static_cast<void>(WaitChild(*pid));
  }
  return 0;
}

}  // namespace plimo::testing
