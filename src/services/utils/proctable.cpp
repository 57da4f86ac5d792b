#include "services/utils/proctable.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

namespace plimo::services {
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Refuses text with anything but digits in it, which drops /proc entries such as "self" or
// "meminfo".
std::optional<int64_t> parsePid(std::string_view text) {
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The name sits between the first "(" and the last ")": it may itself hold blanks and ")".
std::optional<std::string> nameFromStat(const std::string& stat) {
  // "42 (a) b) S 1" gives the name "a) b".
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  return stat.substr(open + 1, close - open - 1);
}

std::optional<uid_t> realUidFromStatus(const std::string& status) {
  // The leading newline ties the match to a line start. The line lists several ids, the real one
  // first, and from_chars stops at the tab after it.
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  at += 5;
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(status.data() + at, status.data() + status.size(), uid);
  if (ec != std::errc()) return std::nullopt;
  return uid;
}

// The state and the parent's id follow the name: "pid (name) S ppid ...", the start time is
// field 22.
void stateFromStat(const std::string& stat, ProcEntry& entry) {
  const size_t close = stat.rfind(')');
  // In "42 (sh) S 1" the ")" is at 6, the state at 8 and the parent's id at 10. A text too short
  // for these leaves the entry's defaults.
  if (close == std::string::npos || close + 4 > stat.size()) return;
  entry.state = stat[close + 2];
  const char* first = stat.data() + close + 4;
  static_cast<void>(std::from_chars(first, stat.data() + stat.size(), entry.ppid));
  size_t at = close + 2;  // field 3
  // Each round steps past one blank, 19 rounds from field 3 to field 22. Counting starts after the
  // name, whose own blanks would shift the fields.
  for (int field = 3; field < 22 && at != std::string::npos; ++field) {
    at = stat.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return;
  static_cast<void>(std::from_chars(stat.data() + at, stat.data() + stat.size(), entry.start));
}

}  // namespace

std::expected<std::vector<ProcEntry>, Error> ReadProcTable() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::unexpected(SysError("open /proc", errno));

  std::vector<int64_t> pids;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(SysError("read /proc", errno));
  std::sort(pids.begin(), pids.end());

  std::vector<ProcEntry> table;
  table.reserve(pids.size());
  for (int64_t pid : pids) {
    std::optional<ProcEntry> entry = ReadProcEntry(pid);
    if (entry) table.push_back(std::move(*entry));  // else ended meanwhile
  }
  return table;
}

std::optional<ProcEntry> ReadProcEntry(int64_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::optional<std::string> stat = readSmallFile(base + "/stat");
  std::optional<std::string> status = readSmallFile(base + "/status");
  if (!stat || !status) return std::nullopt;
  std::optional<std::string> name = nameFromStat(*stat);
  std::optional<uid_t> uid = realUidFromStatus(*status);
  if (!name || !uid) return std::nullopt;
  ProcEntry entry{.pid = pid, .name = std::move(*name), .uid = *uid};
  stateFromStat(*stat, entry);
  return entry;
}

int64_t lastWithName(const std::vector<ProcEntry>& table, std::string_view name,
                     std::optional<uid_t> owner) {
  int64_t found = 0;
  for (const ProcEntry& p : table) {
    if (p.name == name && (!owner || p.uid == *owner)) found = p.pid;
  }
  return found;
}

// Searches breadth first through parent links. The maps point into `table`, but the result is a
// copy that may outlive it.
std::optional<ProcEntry> firstInTrees(const std::vector<ProcEntry>& table,
                                      const std::vector<int64_t>& roots, std::string_view name,
                                      uid_t owner) {
  std::unordered_map<int64_t, std::vector<const ProcEntry*>> children;
  std::unordered_map<int64_t, const ProcEntry*> byId;
  for (const ProcEntry& e : table) {
    children[e.ppid].push_back(&e);
    byId[e.pid] = &e;
  }
  for (int64_t root : roots) {
    auto start = byId.find(root);
    if (start == byId.end()) continue;
    std::deque<const ProcEntry*> queue = {start->second};
    while (!queue.empty()) {
      const ProcEntry* e = queue.front();
      queue.pop_front();
      // A process that has the name but another owner, or is a zombie, doesn't end the search: its
      // children are still queued below.
      if (e->name == name && e->uid == owner && e->state != 'Z') return *e;
      auto it = children.find(e->pid);
      if (it != children.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
    }
  }
  return std::nullopt;
}

}  // namespace plimo::services
