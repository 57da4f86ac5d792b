#include "runtime/process_handle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace plimo {
namespace {

// Field `n` (3 and up) of /proc/<pid>/stat; none when the process is gone.
std::optional<uint64_t> statField(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string stat = std::move(text).str();
  // The fields after the name, which may hold blanks and ")", begin with field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  size_t at = close + 2;
  for (int field = 3; field < n && at < stat.size(); ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  if (at >= stat.size()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(stat.data() + at, stat.data() + stat.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

ProcessHandle::ProcessHandle(pid_t pid, UniqueFd fd)
    : pid_(pid), fd_(fd.Valid() ? std::make_shared<const UniqueFd>(std::move(fd)) : nullptr) {}

ProcessHandle ProcessHandle::OfChild(pid_t pid) {
  if (pid <= 0) return ProcessHandle(pid, UniqueFd());
  // Through syscall: this C library's header lacks C++ linkage for pidfd_open.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // An id that is not a child of ours (a stand-in's) is nothing to hold.
  if (fd.Valid() && statField(pid, 4) != static_cast<uint64_t>(::getpid())) fd.Reset();
  return ProcessHandle(pid, std::move(fd));
}

ProcessHandle ProcessHandle::OfStarted(pid_t pid, uint64_t startTime) {
  if (pid <= 0) return ProcessHandle(pid, UniqueFd());
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The pidfd names whatever had the id when it was opened. Seen with the same start time
  // before and after, the id named the same process all along, and so the pidfd names it.
  if (fd.Valid() && ProcessStartTime(pid) != startTime) fd.Reset();
  return ProcessHandle(pid, std::move(fd));
}

ProcessHandle ProcessHandle::Of(pid_t pid) {
  std::optional<uint64_t> start = ProcessStartTime(pid);
  if (!start) return ProcessHandle(pid, UniqueFd());
  return OfStarted(pid, *start);
}

int ProcessHandle::Signal(int sig) const {
  if (!fd_) return ESRCH;
  const long rc = ::syscall(SYS_pidfd_send_signal, fd_->Get(), sig, nullptr, 0);
  return rc == 0 ? 0 : errno;
}

std::optional<uint64_t> ProcessStartTime(pid_t pid) { return statField(pid, 22); }

}  // namespace plimo
