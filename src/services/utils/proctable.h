#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace plimo::services {

/// One process of the host's process table.
struct ProcEntry {
  int64_t pid = 0;
  std::string name;  // the kernel's short command name, at most 15 bytes, read whole
  uid_t uid = 0;     // the real user id
  int64_t ppid = 0;  // the parent's id
  char state = '?';  // 'R', 'S', 'Z' and the others of /proc/<pid>/stat
  uint64_t start = 0;  // clock ticks after boot: with the id, it tells this process from later ones
};

/// The process `pid` as /proc shows it now; none when it has ended (or cannot be read).
std::optional<ProcEntry> ReadProcEntry(int64_t pid);

/// Reads every process under /proc in ascending id order. A process that ends while the
/// table is read is left out; only a /proc that cannot be listed is an error.
std::expected<std::vector<ProcEntry>, Error> ReadProcTable();

/// The id of the last process in `table` named exactly `name` (and owned by `owner` when
/// given), or 0 when none matches.
int64_t lastWithName(const std::vector<ProcEntry>& table, std::string_view name,
                     std::optional<uid_t> owner = std::nullopt);

/// The first process named exactly `name`, running as `owner` and not ended, among `roots` and
/// their descendants in `table`: each root's tree in turn, nearest first.
std::optional<ProcEntry> firstInTrees(const std::vector<ProcEntry>& table,
                                      const std::vector<int64_t>& roots, std::string_view name,
                                      uid_t owner);

}  // namespace plimo::services
