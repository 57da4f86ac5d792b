#include "services/launcherservice/x_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "runtime/unique_fd.h"
#include "server/gatewayerrors/errors.h"
#include "services/procmanagement/procmanagement.h"
#include "services/utils/account.h"
#include "services/utils/proctable.h"
#include "services/utils/unix_listeners.h"
#include "services/utils/xdisplay.h"

namespace plimo::services {
namespace {

constexpr std::chrono::seconds kDisplayReleaseWait{3};
constexpr std::chrono::milliseconds kDisplayReleasePoll{100};

// The pid an X server wrote into its lock file ("%10d\n"); none for a link (X never makes
// one), a missing file or text that names no process.
std::optional<int64_t> lockPid(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  constexpr size_t kLockLimit = 16;  // the pid, padded to 10, and a newline
  const std::expected<std::string, Error> text = ReadAll(fd.Get(), kLockLimit, path);
  if (!text) return std::nullopt;
  const std::vector<std::string> fields = SplitFields(*text);
  if (fields.size() != 1) return std::nullopt;
  const std::string_view digits = fields[0];
  int64_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Whether an X server accepts connections on the display's abstract socket, the one clients
// try first. Never waits: a listener whose queue is full (one that takes no connections, to
// stall the daemon) counts as there.
bool abstractSocketListens(const std::string& name) {
  sockaddr_un addr{};
  if (name.size() + 1 > sizeof(addr.sun_path)) return false;  // no server can bind it
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return true;
  return errno == EAGAIN;
}

// Whether process `pid` runs one of `programs`: compared by the file it runs, which, unlike its
// name, a process cannot choose.
bool runsOneOf(int64_t pid, const std::vector<std::string>& programs) {
  struct stat exe {};
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &exe) != 0) return false;
  return std::any_of(programs.begin(), programs.end(), [&](const std::string& program) {
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 && st.st_dev == exe.st_dev && st.st_ino == exe.st_ino;
  });
}

// The live X server that the display's lock names: a process of an X server program, or one
// that listens on the display's socket file or abstract socket. After a crash its pid may have
// gone to any other process; that lock is stale.
std::optional<int64_t> lockingServer(const XDisplayFiles& files) {
  const std::optional<int64_t> pid = lockPid(files.lock);
  if (!pid || !procIsActive(*pid)) return std::nullopt;
  if (runsOneOf(*pid, files.serverPrograms)) return pid;
  std::expected<std::vector<uint64_t>, Error> sockets =
      listeningSockets({files.socket, "@" + files.abstractSocket});
  // A lock that cannot be judged is kept.
  if (!sockets || holdsSocket(*pid, *sockets)) return pid;
  return std::nullopt;
}

// "process 1234 of user alice (uid 1000)", or less where the process or its account is gone.
std::string describeProcess(int64_t pid, std::string& user) {
  const std::optional<ProcEntry> entry = ReadProcEntry(pid);
  if (!entry) return fmt::format("process {}", pid);
  user = accountName(entry->uid).value_or(std::to_string(entry->uid));
  return fmt::format("process {} of user {} (uid {})", pid, user, entry->uid);
}

// ErrDisplayInUse naming what holds the display, with an error record for the admin: the X
// server of its lock, or else the process that holds the listener on its abstract socket.
Error heldError(const XDisplayFiles& files, std::optional<int64_t> lockServer) {
  using gatewayerrors::ErrDisplayInUse;
  std::optional<int64_t> holder = lockServer;
  std::string user;
  Error err;
  if (lockServer) {
    err = Wrapf(ErrDisplayInUse, "{}: its lock names the X server {}", ErrDisplayInUse,
                describeProcess(*lockServer, user));
  } else {
    std::expected<std::vector<uint64_t>, Error> sockets =
        listeningSockets({"@" + files.abstractSocket});
    if (sockets) holder = socketHolder(*sockets);
    err =
        Wrapf(ErrDisplayInUse, "{}: a server takes connections on its socket: {}", ErrDisplayInUse,
              holder ? describeProcess(*holder, user) : "its process is not found");
  }
  logger::Record record = logger::Get().Error();
  record.Err(err);
  if (holder) record.Int("holder pid", *holder);
  if (!user.empty()) record.Str("holder user", user);
  record.Msg("the display is held by another X server");
  return err;
}

}  // namespace

XDisplayFiles XDisplayFiles::Of(int64_t display) {
  return {.lock = fmt::format("/tmp/.X{}-lock", display),
          .socket = xSocketPath(display),
          .abstractSocket = xSocketPath(display)};
}

Error checkDisplayFree(const XDisplayFiles& files) {
  // The previous session's server, just sent SIGTERM by the teardown, may still be on its
  // way out.
  const auto deadline = std::chrono::steady_clock::now() + kDisplayReleaseWait;
  for (;;) {
    const std::optional<int64_t> server = lockingServer(files);
    if (!server && !abstractSocketListens(files.abstractSocket)) return {};
    if (std::chrono::steady_clock::now() >= deadline) return heldError(files, server);
    std::this_thread::sleep_for(kDisplayReleasePoll);
  }
}

Error deleteTempFiles(const XDisplayFiles& files) {
  using namespace gatewayerrors;
  const logger::Logger& log = logger::Get();
  // Another account's server keeps its files: removing them would only let ours start beside
  // it, while clients still reach the other one first.
  if (Error held = checkDisplayFree(files)) return held;
  const std::string& socketPath = files.socket;
  const std::string& lock = files.lock;

  // The entries themselves: a link there (a dangling one too) is removed, never followed.
  std::expected<bool, Error> socketExists = EntryExists(socketPath);
  if (!socketExists) return Wrap(ErrCheckUnixFileExist, socketExists.error());
  std::expected<bool, Error> lockExists = EntryExists(lock);
  if (!lockExists) return Wrap(ErrCheckLockFileExist, lockExists.error());

  // remove(3) unlinks a link itself and never follows it.
  if (*socketExists && std::remove(socketPath.c_str()) != 0) {
    Error err = SysError(fmt::format("remove {}", socketPath), errno);
    log.Error().Err(err).Msg("error when deleting " + socketPath);
    return Wrap(ErrRemoveX11UnixFile, err);
  }
  if (*lockExists && std::remove(lock.c_str()) != 0) {
    Error err = SysError(fmt::format("remove {}", lock), errno);
    log.Error().Err(err).Msg("error when deleting " + lock);
    return Wrap(ErrRemoveX99LockFile, err);
  }
  return {};
}

}  // namespace plimo::services
