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

/// Where the daemon keeps the record of the running session: root's alone, on a tmpfs that a
/// reboot empties together with the sessions it could describe.
inline constexpr char kSessionRecordPath[] = "/run/plimo-launcher/session.json";

/// What a daemon that starts after a crash or a kill needs of the session an earlier run left:
/// its user, whether its desktop was kept alive, whether its remote user is connected, and each
/// registered program with the start time that tells it from a process that got its id later.
struct SessionRecord {
  struct Program {
    std::string name;
    int64_t pid = 0;
    uint64_t start = 0;  // clock ticks after boot, /proc/<pid>/stat

    bool operator==(const Program&) const = default;
  };

  std::string user;
  uid_t uid = static_cast<uid_t>(-1);  // the account's id when it was recorded
  bool keepAlive = false;
  int32_t connStatus = -1;  // ConnStatus: -1, or USER_CONNECTED (2) or USER_DISCONNECTED (3)
  std::vector<Program> programs;
  /// The session's control groups, the unified one first; what is still in them is ended at
  /// the next start.
  std::vector<std::string> groups;

  bool operator==(const SessionRecord&) const = default;
};

std::string EncodeSessionRecord(const SessionRecord& record);
/// The record in `text`; an error for anything but a whole record, and for a uid that is no
/// uid_t, a user name that holds a control character or a connection status that ConnStatus
/// never holds. A record without a connection status (an earlier version's) has -1, one
/// without groups none.
std::expected<SessionRecord, Error> DecodeSessionRecord(std::string_view text);

/// Writes the record at `path` (mode 0600, replaced whole), its folder made root's alone when
/// missing and refused when others may write to it; a record without programs and groups
/// removes the file instead.
[[nodiscard]] Error SaveSessionRecord(const std::string& path, const SessionRecord& record);
/// The record at `path`; none when there is no file. A file that is not this user's alone (or
/// a link) is an error and is not read.
std::expected<std::optional<SessionRecord>, Error> LoadSessionRecord(const std::string& path);

}  // namespace plimo::services
