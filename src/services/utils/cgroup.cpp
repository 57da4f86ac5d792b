#include "services/utils/cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <ranges>
#include <thread>

#include "runtime/io.h"

namespace plimo::services {
namespace {

using namespace std::chrono_literals;

// Interface files are small; a long one is not cgroupfs.
constexpr size_t kFileLimit = size_t{1} << 20;
constexpr std::string_view kSubtree = "plimo-launcher";
constexpr std::string_view kSessionPrefix = "session-";
constexpr std::string_view kDaemonPrefix = "daemon-";

std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (auto part : std::views::split(text, sep)) parts.emplace_back(part.begin(), part.end());
  return parts;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token, char sep = ',') {
  const std::vector<std::string_view> parts = splitOn(trim(list), sep);
  return std::ranges::find(parts, token) != parts.end();
}

std::string joinPath(std::string_view mount, std::string_view rel) {
  if (rel.empty() || rel == "/") return std::string(mount);
  return std::string(mount) + (rel.front() == '/' ? "" : "/") + std::string(rel);
}

std::expected<std::string, Error> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return std::unexpected(SysError(fmt::format("open {}", path), errno));
  return ReadAll(fd.Get(), kFileLimit, path);
}

// 0 or the errno of the failed open or write. Cgroupfs makes a group's files itself and
// refuses to create any; `create` is for trees of plain folders, as a test builds them.
int writeRaw(const std::string& path, std::string_view text, bool create = true) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_TRUNC | (create ? O_CREAT : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0644));
  if (!fd.Valid()) return errno;
  // One write: cgroupfs takes a value whole or not at all.
  const ssize_t n = ::write(fd.Get(), text.data(), text.size());
  if (n < 0) return errno;
  return static_cast<size_t>(n) == text.size() ? 0 : EIO;
}

Error writeFile(const std::string& path, std::string_view text) {
  const int err = writeRaw(path, text);
  return err == 0 ? Error{} : SysError(fmt::format("write {}", path), err);
}

Error makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return SysError(fmt::format("mkdir {}", path), errno);
  }
  return {};
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  text = trim(text);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> readNumber(const std::string& path) {
  std::expected<std::string, Error> text = readFile(path);
  return text ? parseNumber(*text) : std::nullopt;
}

// The value of `key` in a flat-keyed file (cpu.stat, cgroup.events).
std::optional<uint64_t> keyed(std::string_view text, std::string_view key) {
  for (std::string_view line : splitOn(text, '\n')) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return parseNumber(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

std::vector<pid_t> readProcs(const std::string& group) {
  std::vector<pid_t> pids;
  std::expected<std::string, Error> text = readFile(group + "/cgroup.procs");
  if (!text) return pids;
  for (std::string_view line : splitOn(*text, '\n')) {
    if (std::optional<uint64_t> pid = parseNumber(line); pid && *pid > 0 && *pid <= INT32_MAX) {
      pids.push_back(static_cast<pid_t>(*pid));
    }
  }
  return pids;
}

std::expected<std::string, Error> randomName(std::string_view prefix) {
  uint64_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) {
    return std::unexpected(SysError("getrandom", errno));
  }
  return fmt::format("{}{:016x}", prefix, random);
}

// A name Make gives: the prefix and 16 hexadecimal digits.
bool isSessionName(std::string_view name) {
  if (!name.starts_with(kSessionPrefix) || name.size() != kSessionPrefix.size() + 16) return false;
  return std::ranges::all_of(name.substr(kSessionPrefix.size()), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Waits until `key` of the group's cgroup.events is `want`, woken by its changes, at most
// until `deadline`.
Error waitEvent(const std::string& group, std::string_view key, uint64_t want,
                std::chrono::steady_clock::time_point deadline) {
  const std::string events = group + "/cgroup.events";
  // Looked at first: usually the group is done already, and an inotify instance costs a
  // grace period of the kernel's when it is closed.
  if (std::expected<std::string, Error> text = readFile(events);
      text && keyed(*text, key) == want) {
    return {};
  }
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.Valid()) return SysError("inotify_init1", errno);
  if (::inotify_add_watch(watch.Get(), events.c_str(), IN_MODIFY) < 0) {
    return SysError(fmt::format("watch {}", events), errno);
  }
  while (true) {
    // Read after the watch is set, so that no change between the two is missed.
    std::expected<std::string, Error> text = readFile(events);
    if (!text) return text.error();
    if (keyed(*text, key) == want) return {};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Errorf("{} is not {} {}", events, key, want);
    pollfd fd{watch.Get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return SysError("poll", errno);
    }
    char buf[4096];
    while (::read(watch.Get(), buf, sizeof buf) > 0) {
    }
  }
}

// For a kernel without cgroup.kill: frozen, nothing in the group can fork while its
// processes are killed one by one.
Error freezeAndKill(const std::string& group, std::chrono::steady_clock::time_point deadline) {
  if (Error err = writeFile(group + "/cgroup.freeze", "1")) return err;
  if (Error err = waitEvent(group, "frozen", 1, deadline)) return err;
  for (pid_t pid : readProcs(group)) ::kill(pid, SIGKILL);
  return writeFile(group + "/cgroup.freeze", "0");
}

// Removes a group; a v1 group may stay busy for a moment after its last process has gone.
Error removeDir(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  while (::rmdir(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) {
      return SysError(fmt::format("remove {}", path), errno);
    }
    // cgroupfs tells nothing when a v1 group can go: a few short looks until the deadline.
    std::this_thread::sleep_for(1ms);
  }
  return {};
}

}  // namespace

CgroupLayout FindCgroups(std::string_view mounts, std::string_view selfCgroup) {
  std::string unifiedMount, pidsMount, memoryMount;
  for (std::string_view line : splitOn(mounts, '\n')) {
    const std::vector<std::string_view> f = splitOn(line, ' ');
    if (f.size() < 4) continue;
    if (f[2] == "cgroup2" && unifiedMount.empty()) unifiedMount = f[1];
    if (f[2] != "cgroup") continue;
    if (hasToken(f[3], "pids") && pidsMount.empty()) pidsMount = f[1];
    if (hasToken(f[3], "memory") && memoryMount.empty()) memoryMount = f[1];
  }
  CgroupLayout layout;
  for (std::string_view line : splitOn(selfCgroup, '\n')) {
    // "id:controllers:path"; the path may hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) continue;
    if (line.substr(0, first) == "0" && controllers.empty() && !unifiedMount.empty()) {
      layout.unified = joinPath(unifiedMount, path);
    }
    if (hasToken(controllers, "pids") && !pidsMount.empty()) {
      layout.pids = joinPath(pidsMount, path);
    }
    if (hasToken(controllers, "memory") && !memoryMount.empty()) {
      layout.memory = joinPath(memoryMount, path);
    }
  }
  return layout;
}

CgroupLayout OwnCgroups() {
  std::expected<std::string, Error> mounts = readFile("/proc/self/mounts");
  std::expected<std::string, Error> own = readFile("/proc/self/cgroup");
  if (!mounts || !own) return {};
  return FindCgroups(*mounts, *own);
}

std::vector<std::string> SessionGroup::Paths() const {
  std::vector<std::string> paths{unified_};
  paths.insert(paths.end(), v1_.begin(), v1_.end());
  return paths;
}

Placement SessionGroup::placement() const {
  return Placement{.cgroupFd = unifiedFd_.Get(), .joinProcs = v1ProcsFds_};
}

std::expected<std::unique_ptr<SessionGroups>, Error> SessionGroups::Setup(
    const CgroupLayout& layout, SessionLimits limits, pid_t self) {
  if (layout.unified.empty()) {
    return std::unexpected(New("no unified control group hierarchy is mounted"));
  }
  auto groups = std::make_unique<SessionGroups>();
  groups->limits_ = limits;
  // Alone in its group (systemd's unit with Delegate=yes), the daemon owns it; else it takes a
  // group below the one it was started in and leaves the others where they are.
  const std::vector<pid_t> there = readProcs(layout.unified);
  const bool alone = there.size() == 1 && there.front() == self;
  groups->unifiedBase_ = alone ? layout.unified : joinPath(layout.unified, kSubtree);
  if (Error err = makeDir(groups->unifiedBase_)) return std::unexpected(err);

  // Leaves that daemons killed earlier left, empty now: a live one's rmdir fails.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(groups->unifiedBase_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kDaemonPrefix)) (void)::rmdir(entry.path().c_str());
  }
  // No processes in an inner group: the daemon lives in a leaf beside its sessions.
  std::expected<std::string, Error> leafName = randomName(kDaemonPrefix);
  if (!leafName) return std::unexpected(leafName.error());
  const std::string leaf = joinPath(groups->unifiedBase_, *leafName);
  if (Error err = makeDir(leaf)) return std::unexpected(err);
  if (Error err = writeFile(leaf + "/cgroup.procs", std::to_string(self))) {
    (void)::rmdir(leaf.c_str());
    return std::unexpected(Wrapf(err, "move the daemon into {}: {}", leaf, err));
  }

  std::expected<std::string, Error> controllers =
      readFile(groups->unifiedBase_ + "/cgroup.controllers");
  auto enable = [&](std::string_view controller) {
    if (!controllers || !hasToken(*controllers, controller, ' ')) return false;
    return !writeFile(groups->unifiedBase_ + "/cgroup.subtree_control",
                      fmt::format("+{}", controller));
  };
  groups->unifiedPids_ = enable("pids");
  groups->unifiedMemory_ = enable("memory");
  if (!groups->unifiedPids_ && !layout.pids.empty()) {
    const std::string base = joinPath(layout.pids, kSubtree);
    if (!makeDir(base)) groups->pidsBase_ = base;
  }
  if (!groups->unifiedMemory_ && !layout.memory.empty()) {
    const std::string base = joinPath(layout.memory, kSubtree);
    if (!makeDir(base)) groups->memoryBase_ = base;
  }
  if (!groups->pidsBase_.empty()) groups->v1Bases_.push_back(groups->pidsBase_);
  if (!groups->memoryBase_.empty()) groups->v1Bases_.push_back(groups->memoryBase_);

  if (limits.maxTasks > 0 && !groups->unifiedPids_ && groups->pidsBase_.empty()) {
    groups->unenforced_.push_back({"session_max_tasks", "no pids controller for the sessions"});
  }
  if (limits.maxMemoryMiB > 0 && !groups->unifiedMemory_ && groups->memoryBase_.empty()) {
    groups->unenforced_.push_back({"session_max_memory", "no memory controller for the sessions"});
  }
  return groups;
}

std::expected<std::unique_ptr<SessionGroup>, Error> SessionGroups::Make(std::string kind,
                                                                        std::string user) const {
  std::expected<std::string, Error> name = randomName(kSessionPrefix);
  if (!name) return std::unexpected(name.error());
  auto group = std::make_unique<SessionGroup>();
  group->kind_ = std::move(kind);
  group->user_ = std::move(user);
  group->started_ = std::chrono::steady_clock::now();
  std::vector<std::string> made;
  auto fail = [&made](Error err) {
    for (const std::string& dir : made | std::views::reverse) (void)::rmdir(dir.c_str());
    return std::unexpected(std::move(err));
  };

  group->unified_ = joinPath(unifiedBase_, *name);
  if (Error err = makeDir(group->unified_)) return fail(err);
  made.push_back(group->unified_);
  const int64_t tasks = limits_.maxTasks;
  const int64_t bytes = limits_.maxMemoryMiB * 1024 * 1024;
  if (unifiedPids_ && tasks > 0) {
    if (Error err = writeFile(group->unified_ + "/pids.max", std::to_string(tasks))) {
      return fail(err);
    }
  }
  if (unifiedMemory_ && bytes > 0) {
    if (Error err = writeFile(group->unified_ + "/memory.max", std::to_string(bytes))) {
      return fail(err);
    }
    // Swapped out, a hog would slow the host down instead of ending.
    (void)writeFile(group->unified_ + "/memory.swap.max", "0");
    // The OOM killer ends the session as one rather than the one program it picks.
    (void)writeFile(group->unified_ + "/memory.oom.group", "1");
  }
  // The v1 groups, each with its limit and, for memory, a second one that may be missing.
  const struct {
    const std::string& base;
    std::string_view file;
    std::string_view extra;
    int64_t value;
  } v1[] = {
      {pidsBase_, "pids.max", "", tasks},
      // Memory and swap together; missing where swap is not accounted.
      {memoryBase_, "memory.limit_in_bytes", "memory.memsw.limit_in_bytes", bytes},
  };
  for (const auto& [base, file, extra, value] : v1) {
    if (base.empty()) continue;
    const std::string dir = joinPath(base, *name);
    if (Error err = makeDir(dir)) return fail(err);
    made.push_back(dir);
    group->v1_.push_back(dir);
    if (value <= 0) continue;
    if (Error err = writeFile(fmt::format("{}/{}", dir, file), std::to_string(value))) {
      return fail(err);
    }
    if (!extra.empty()) (void)writeFile(fmt::format("{}/{}", dir, extra), std::to_string(value));
  }

  group->unifiedFd_.Reset(::open(group->unified_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!group->unifiedFd_.Valid()) {
    return fail(SysError(fmt::format("open {}", group->unified_), errno));
  }
  for (const std::string& dir : group->v1_) {
    const std::string procs = dir + "/cgroup.procs";
    UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT, 0644));
    if (!fd.Valid()) return fail(SysError(fmt::format("open {}", procs), errno));
    group->v1ProcsFds_.push_back(fd.Get());
    group->v1Procs_.push_back(std::move(fd));
  }
  return group;
}

std::expected<std::unique_ptr<SessionGroup>, Error> SessionGroups::Adopt(
    const std::vector<std::string>& paths, std::string user) const {
  auto group = std::make_unique<SessionGroup>();
  group->kind_ = "recorded";
  group->user_ = std::move(user);
  group->started_ = std::chrono::steady_clock::now();
  for (const std::string& path : paths) {
    const std::filesystem::path p(path);
    const std::string parent = p.parent_path().string();
    if (!isSessionName(p.filename().string())) {
      return std::unexpected(Errorf("{} is not a session group", path));
    }
    if (parent == unifiedBase_ && group->unified_.empty()) {
      group->unified_ = path;
    } else if (std::ranges::find(v1Bases_, parent) != v1Bases_.end()) {
      group->v1_.push_back(path);
    } else {
      return std::unexpected(Errorf("{} is not a session group of this daemon", path));
    }
  }
  if (group->unified_.empty()) return std::unexpected(New("no unified session group recorded"));
  group->unifiedFd_.Reset(::open(group->unified_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!group->unifiedFd_.Valid()) {
    return std::unexpected(SysError(fmt::format("open {}", group->unified_), errno));
  }
  for (const std::string& dir : group->v1_) {
    UniqueFd fd(::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.Valid()) continue;  // gone: the unified group still holds every process
    group->v1ProcsFds_.push_back(fd.Get());
    group->v1Procs_.push_back(std::move(fd));
  }
  return group;
}

std::expected<size_t, Error> SessionGroups::End(SessionGroup& group,
                                                std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const std::string& unified = group.unified_;
  const size_t left = readProcs(unified).size();
  if (left > 0) {
    if (const int err = writeRaw(unified + "/cgroup.kill", "1", false); err == ENOENT) {
      if (Error frozen = freezeAndKill(unified, deadline)) return std::unexpected(frozen);
    } else if (err != 0) {
      return std::unexpected(SysError(fmt::format("write {}/cgroup.kill", unified), err));
    }
  }
  if (Error err = waitEvent(unified, "populated", 0, deadline)) return std::unexpected(err);
  group.unifiedFd_.Reset();
  group.v1Procs_.clear();
  group.v1ProcsFds_.clear();
  if (Error err = removeDir(unified, deadline)) return std::unexpected(err);
  for (const std::string& dir : group.v1_) {
    if (Error err = removeDir(dir, deadline)) return std::unexpected(err);
  }
  return left;
}

SessionCost SessionGroups::Cost(const SessionGroup& group) const {
  SessionCost cost;
  if (std::expected<std::string, Error> cpu = readFile(group.unified_ + "/cpu.stat")) {
    cost.cpuUsec = keyed(*cpu, "usage_usec");
  }
  auto inV1 = [&group](const std::string& base) -> std::string {
    if (base.empty()) return {};
    for (const std::string& dir : group.v1_) {
      if (std::filesystem::path(dir).parent_path() == base) return dir;
    }
    return {};
  };
  if (unifiedMemory_) {
    cost.memoryPeak = readNumber(group.unified_ + "/memory.peak");
  } else if (const std::string dir = inV1(memoryBase_); !dir.empty()) {
    cost.memoryPeak = readNumber(dir + "/memory.max_usage_in_bytes");
  }
  if (unifiedPids_) {
    cost.tasksPeak = readNumber(group.unified_ + "/pids.peak");
  } else if (const std::string dir = inV1(pidsBase_); !dir.empty()) {
    cost.tasksPeak = readNumber(dir + "/pids.peak");
  }
  return cost;
}

Error ProtectFromOom(int score) {
  const std::string path = "/proc/self/oom_score_adj";
  std::expected<std::string, Error> now = readFile(path);
  if (!now) return now.error();
  // Another value is the administrator's (OOMScoreAdjust= of the unit): it stays.
  if (trim(*now) != "0") return {};
  return writeFile(path, std::to_string(score));
}

}  // namespace plimo::services
