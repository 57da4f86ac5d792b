/*
 * Prepares the host side of a user's session: home and runtime directories, .ICEauthority
 * ownership, the X cookie file and lingering. File work that must not follow a user's links is
 * done here with system calls, while the rest runs system tools through a CommandRunner. Account
 * ids arrive as decimal text and pass parseAccountId before a chown system call uses them. Some
 * failed steps are just logged and the work goes on; the others return their error to the caller.
 */
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/commands.h"
#include "runtime/secret.h"
#include "runtime/unique_fd.h"
#include "services/hostprep.h"
#include "config/config.h"
#include "services/program_starter.h"

namespace plimo::services {
namespace {

// 16 random bytes become 32 hex digits in the xauth command.
constexpr size_t kCookieBytes = 16;

// Fills `bytes` from the kernel's secure random source.
Error secureRandom(std::array<unsigned char, kCookieBytes>& bytes) {
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues at `got` until the array is full.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

// Clears the random bytes on every way out.
class WipeBytes {
 public:
  // Holds a reference, so the array must outlive this object: declare it right after the array, as
  // destruction runs in reverse order.
  explicit WipeBytes(std::array<unsigned char, kCookieBytes>& bytes) : bytes_(bytes) {}
  ~WipeBytes() { ::explicit_bzero(bytes_.data(), bytes_.size()); }
  WipeBytes(const WipeBytes&) = delete;
  WipeBytes& operator=(const WipeBytes&) = delete;

 private:
  std::array<unsigned char, kCookieBytes>& bytes_;
};

}  // namespace

std::expected<std::vector<std::string>, Error> initKavra(CommandRunner& commands,
                                                         const std::string& userName,
                                                         int64_t displayNumber) {
  const logger::Logger& log = logger::Get();
  std::expected<Account, Error> account = LookupAccount(userName);
  if (!account) return std::unexpected(account.error());

  // A failed home directory step is logged and does not stop the start; an unknown user above
  // does.
  if (Error err = RunToEnd(commands, {"sudo", "mkhomedir_helper", userName}, Output::Discard)) {
    log.Error().Err(err).Msg("failed to create home dir");
  }

  std::vector<std::string> env = CurrentEnvironment();
  // For uid 1000 and display 10 this adds XDG_RUNTIME_DIR=/run/user/1000 and DISPLAY=:10.
  env.push_back(fmt::format("XDG_RUNTIME_DIR={}", fmt::format("/run/user/{}", account->Uid)));
  env.push_back(fmt::format("DISPLAY=:{}", displayNumber));
  return env;
}

// Does nothing on other distributions. A missing runtime directory that can't be made ends the
// start with an error, while a failed .ICEauthority chown is just logged.
Error ProgramStarter::osConfiguration(const Account& account, const models::AuthData& request) {
  if (distr_ != config::kDistrRedOs) return {};
  const logger::Logger& log = logger::Default();
  if (Error err = makeRunUserDir(account)) {
    log.Error().Err(err).Msg("failed to create run user dir");
    return err;
  }
  if (Error err = chownICEauthority(commands_, request.Username)) {
    log.Error().Err(err).Msg("chown .ICEauthority failed");
  }
  return {};
}

Error makeRunUserDir(const Account& account) {
  std::expected<uint32_t, Error> uid = parseAccountId(account.Uid);
  if (!uid) return uid.error();
  std::expected<uint32_t, Error> gid = parseAccountId(account.Gid);
  if (!gid) return gid.error();

  const std::string path = fmt::format("/run/user/{}", *uid);
  // An existing directory keeps its owner and mode. A status that can't be read counts as
  // existing, so that case also returns success without creating anything.
  if (PathExists(path).value_or(true)) return {};
  if (::mkdir(path.c_str(), 0700) != 0) return SysError(fmt::format("mkdir {}", path), errno);
  // mkdir leaves the directory to the calling process's user; with mode 0700 the session user
  // could not enter it before this chown.
  if (::fchownat(AT_FDCWD, path.c_str(), *uid, *gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return SysError(fmt::format("chown {}", path), errno);
  }
  return {};
}

Error chownICEauthority(CommandRunner& commands, const std::string& userName) {
  const std::string owner = fmt::format("{}:{}", userName, userName);
  const std::string file = fmt::format("/home/{}/.ICEauthority", userName);
  // -h: the user may have put a link there; it is given away itself, never its target.
  return RunToEnd(commands, {"sudo", "chown", "-h", owner, file}, Output::Inherit);
}

std::expected<bool, Error> isFileExist(const std::string& path) { return PathExists(path); }

// Gives the caller an open, empty file of mode 0600 that did not exist before the call.
// `afterRemoval`, when set, runs in the gap between removal and creation.
std::expected<UniqueFd, Error> replaceWithNewFile(const std::string& path,
                                                  const std::function<void()>& afterRemoval) {
  // A file that was not there is fine; any other failed removal ends the call before the open.
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SysError(fmt::format("remove {}", path), errno));
  }
  if (afterRemoval) afterRemoval();
  // Root works in a directory of the user's here, who may plant a link or a file between the
  // removal and this open: O_EXCL and O_NOFOLLOW make that a failure instead of a write
  // through it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return std::unexpected(SysError(fmt::format("open {}", path), errno));
  // The umask may have taken bits away.
  if (::fchmod(fd.Get(), 0600) != 0) {
    return std::unexpected(SysError(fmt::format("chmod {}", path), errno));
  }
  return fd;
}

// Creates the authority file as root, gives it to the user, then has xauth, running as that user,
// add a fresh cookie to it.
Error ProgramStarter::addXAuthCookie(const Account& account, const std::string& path) {
  std::expected<uint32_t, Error> uid = parseAccountId(account.Uid);
  if (!uid) return uid.error();
  std::expected<uint32_t, Error> gid = parseAccountId(account.Gid);
  if (!gid) return gid.error();

  // The owner is set on the open file, never by name.
  std::expected<UniqueFd, Error> fd = replaceWithNewFile(path);
  if (!fd) return fd.error();

  std::array<unsigned char, kCookieBytes> raw{};
  // Set up before the bytes are drawn, so a partly filled array is wiped as well when secureRandom
  // fails.
  WipeBytes wipeRaw(raw);
  if (Error err = secureRandom(raw)) return err;
  // Must come before the xauth run: the file is 0600, so the user could not open it while it
  // belongs to root.
  if (::fchown(fd->Get(), *uid, *gid) != 0) return SysError(fmt::format("chown {}", path), errno);
  fd->Reset();

  // The cookie is written straight into a buffer of its final size, so no stray copy of it is
  // left behind by a reallocation; the buffer is wiped after the run.
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view head = "add ";
  const std::string_view proto = " . ";
  // Without a command among its arguments xauth reads commands from standard input. That keeps the
  // cookie out of the argument list, which other users can read under /proc.
  Command cmd{
      .argv = {"runuser", "-u", account.Username, "--", "xauth", "-q", "-f", path},
      .env = session_.customEnv(),
      .input = std::string(),
      .out = Output::Inherit,
      .err = Output::Inherit,
  };
  std::string& input = *cmd.input;
  WipeOnExit wipeInput(input);
  // With a three-character displayNumberID_ this is 4 + 3 + 3 + 32 + 1 = 43 bytes, exactly what
  // the appends below write.
  input.reserve(head.size() + displayNumberID_.size() + proto.size() + 2 * kCookieBytes + 1);
  input.append(head).append(displayNumberID_).append(proto);
  for (unsigned char b : raw) {
    // High half first: byte 0xa7 becomes "a7".
    input.push_back(kHex[b >> 4]);
    input.push_back(kHex[b & 0x0f]);
  }
  input.push_back('\n');

  std::expected<CommandResult, Error> r = commands_.Run(cmd);
  if (!r) return r.error();
  return {};
}

// Turns lingering off and on again; each step's failure is logged and the second runs regardless
// of the first. The directory check affects nothing but the debug line.
void enableLinger(CommandRunner& commands, const Account& account) {
  const logger::Logger& log = logger::Get();
  const std::string dir = fmt::format("/run/user/{}/", account.Uid);
  if (!PathExists(dir).value_or(true)) {
    log.Debug().Msg("dir does not exist");
  } else {
    log.Debug().Msg("dir exists");
  }
  if (Error err = RunToEnd(commands, {"loginctl", "disable-linger", account.Username}, Output::Discard)) {
    log.Error().Err(err).Msg("failed to disable linger");
  }
  if (Error err = RunToEnd(commands, {"loginctl", "enable-linger", account.Username}, Output::Discard)) {
    log.Error().Err(err).Msg("failed to enable linger");
  }
}

}  // namespace plimo::services
