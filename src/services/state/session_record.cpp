#include "services/state/session_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "domain/models/status.h"
#include "runtime/io.h"
#include "runtime/safe_file.h"
#include "runtime/text.h"
#include "runtime/unique_fd.h"

namespace plimo::services {
namespace {

// Far above any record this daemon writes: a larger file is not one of ours.
constexpr size_t kRecordLimit = size_t{64} * 1024;

}  // namespace

std::string EncodeSessionRecord(const SessionRecord& record) {
  nlohmann::json programs = nlohmann::json::array();
  for (const SessionRecord::Program& p : record.programs) {
    programs.push_back({{"name", p.name}, {"pid", p.pid}, {"start", p.start}});
  }
  return nlohmann::json{{"user", record.user},
                        {"uid", record.uid},
                        {"keep_alive", record.keepAlive},
                        {"conn_status", record.connStatus},
                        {"programs", std::move(programs)},
                        {"groups", record.groups}}
             .dump();
}

std::expected<SessionRecord, Error> DecodeSessionRecord(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  auto invalid = [] { return std::unexpected(New("not a session record")); };
  if (!doc.is_object() || !doc.contains("user") || !doc["user"].is_string() ||
      !doc.contains("uid") || !doc["uid"].is_number_unsigned() || !doc.contains("keep_alive") ||
      !doc["keep_alive"].is_boolean() || !doc.contains("programs") ||
      !doc["programs"].is_array()) {
    return invalid();
  }
  // A uid past uid_t would wrap (4294967296000 is 0, root), and the user name reaches C strings
  // and command lines.
  if (doc["uid"].get<uint64_t>() > std::numeric_limits<uid_t>::max() ||
      HasControlByte(doc["user"].get_ref<const std::string&>())) {
    return invalid();
  }
  SessionRecord record{.user = doc["user"].get<std::string>(),
                       .uid = doc["uid"].get<uid_t>(),
                       .keepAlive = doc["keep_alive"].get<bool>(),
                       .programs = {}};
  if (doc.contains("conn_status")) {
    const nlohmann::json& status = doc["conn_status"];
    if (!status.is_number_integer()) return invalid();
    const int64_t value = status.get<int64_t>();
    using models::Status;
    if (value != static_cast<int64_t>(Status::None) &&
        value != static_cast<int64_t>(Status::UserConnected) &&
        value != static_cast<int64_t>(Status::UserDisconnected)) {
      return invalid();
    }
    record.connStatus = static_cast<int32_t>(value);
  }
  for (const nlohmann::json& p : doc["programs"]) {
    if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("pid") ||
        !p["pid"].is_number_integer() || !p.contains("start") ||
        !p["start"].is_number_unsigned()) {
      return invalid();
    }
    record.programs.push_back({.name = p["name"].get<std::string>(),
                               .pid = p["pid"].get<int64_t>(),
                               .start = p["start"].get<uint64_t>()});
  }
  if (doc.contains("groups")) {
    const nlohmann::json& groups = doc["groups"];
    // A few paths at most: the unified group and two v1 ones.
    if (!groups.is_array() || groups.size() > 8) return invalid();
    for (const nlohmann::json& g : groups) {
      if (!g.is_string() || HasControlByte(g.get_ref<const std::string&>())) return invalid();
      record.groups.push_back(g.get<std::string>());
    }
  }
  return record;
}

Error SaveSessionRecord(const std::string& path, const SessionRecord& record) {
  const std::filesystem::path file(path);
  const std::string folder = file.parent_path().string();
  std::expected<UniqueFd, Error> own = OpenOwnFolder(-1, folder, folder, false);
  if (!own) return own.error();
  if (record.programs.empty() && record.groups.empty()) {
    if (::unlinkat(own->Get(), file.filename().c_str(), 0) != 0 && errno != ENOENT) {
      return SysError(fmt::format("remove {}", path), errno);
    }
    return {};
  }
  return WriteFileAtomically(path, EncodeSessionRecord(record), 0600);
}

std::expected<std::optional<SessionRecord>, Error> LoadSessionRecord(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW makes a symbolic
  // link at the path an error.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(SysError(fmt::format("open {}", path), errno));
  }
  struct stat st {};
  // Asked of the descriptor, so the answer concerns the file that is read below, even if the path
  // is replaced meanwhile. Mode 0600 passes; 0640 leaves 040 after the mask and is refused.
  if (::fstat(fd.Get(), &st) != 0) {
    return std::unexpected(SysError(fmt::format("stat {}", path), errno));
  }
  // Only what this daemon wrote may name processes for it to end.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      static_cast<size_t>(st.st_size) > kRecordLimit) {
    return std::unexpected(Errorf("{} is not a record of ours (owner {}, mode {:o})", path,
                                  st.st_uid, st.st_mode & 07777));
  }
  std::expected<std::string, Error> text = ReadAll(fd.Get(), kRecordLimit, path);
  if (!text) return std::unexpected(text.error());
  std::expected<SessionRecord, Error> record = DecodeSessionRecord(*text);
  if (!record) return std::unexpected(Wrapf(record.error(), "{}: {}", path, record.error()));
  return std::optional<SessionRecord>(std::move(*record));
}

}  // namespace plimo::services
