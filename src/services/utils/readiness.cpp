#include "services/utils/readiness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_map>

#include "runtime/unique_fd.h"
#include "services/utils/x_connection.h"
#include "services/utils/xcb_handle.h"

namespace plimo::services {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Linux keeps 16 bytes for a command name, the last one for the terminating NUL.
constexpr size_t kCommLength = 15;
constexpr milliseconds kFirstStep{1};
constexpr milliseconds kLastStep{20};
constexpr milliseconds kFirstProcessStep{5};
constexpr milliseconds kLastProcessStep{50};

milliseconds remainingUntil(Clock::time_point deadline) {
  // Rounds up, so 0.4 ms left still counts as 1 ms and zero means the deadline has passed.
  return std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// Sleeps up to `timeout` on `fd` (none: plain sleep); true when it became readable.
bool pollFor(int fd, milliseconds timeout) {
  if (fd < 0) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// 0 when a server accepted a connection on the Unix socket, else the errno of the attempt.
int tryConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well, so a path as long as sun_path is already too long.
  if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) return errno;
  if (::connect(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errno;
  }
  return 0;
}

void drain(int fd) {
  alignas(inotify_event) char buf[4096];
  // Needs a non-blocking descriptor: the loop ends when read fails with EAGAIN, and would hang on
  // a blocking one. The events' content is not used, just the wake-up.
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

// "/usr/bin/plasma_session_manager" becomes "plasma_session_", the form in which /proc shows the
// name.
std::string kernelName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, kCommLength));
}

// For {"runuser", "-u", "bob", "--", "xauth"} `at` goes 1, 3, 4 and the result is "xauth". After
// "sudo" it is the next argument; a wrapper with nothing behind it gives an empty string.
std::string launchedProgram(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  size_t at = 0;
  if (args[0] == "runuser") {
    at = 1;
    if (at < args.size() && args[at] == "-u") at += 2;
    if (at < args.size() && args[at] == "--") ++at;
  } else if (args[0] == "sudo") {
    at = 1;
  }
  return at < args.size() ? args[at] : std::string();
}

// Searches breadth first from `root`, which may match itself, as when the wrapper replaced itself
// with the program. Returns none when `root` is not in the table.
std::optional<pid_t> findProgram(const std::vector<ProcEntry>& table, pid_t root,
                                 std::string_view name) {
  std::unordered_map<int64_t, std::vector<const ProcEntry*>> children;
  const ProcEntry* start = nullptr;
  for (const ProcEntry& e : table) {
    children[e.ppid].push_back(&e);
    if (e.pid == root) start = &e;
  }
  if (start == nullptr) return std::nullopt;
  std::deque<const ProcEntry*> queue = {start};
  while (!queue.empty()) {
    const ProcEntry* e = queue.front();
    queue.pop_front();
    if (e->name == name && e->state != 'Z') return static_cast<pid_t>(e->pid);
    auto it = children.find(e->pid);
    if (it != children.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  }
  return std::nullopt;
}

// Has three outcomes: `program` set when it was found, `wrapperEnded` when the wrapper is gone
// without it, and neither when the limit ran out. An unreadable process table is not an outcome;
// the next round tries again.
ExecWait waitForExec(pid_t wrapper, std::string_view name, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Readable once the wrapper has ended; missing only where pidfds are (or it is reaped).
  UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, wrapper, 0)));
  milliseconds step = kFirstStep;
  for (;;) {
    std::expected<std::vector<ProcEntry>, Error> table = ReadProcTable();
    if (table) {
      if (std::optional<pid_t> program = findProgram(*table, wrapper, name)) {
        return {.program = program};
      }
      // A zombie wrapper counts as gone: it has ended and merely waits to be reaped.
      const bool gone = std::none_of(table->begin(), table->end(), [&](const ProcEntry& e) {
        return e.pid == wrapper && e.state != 'Z';
      });
      if (gone) return {.wrapperEnded = true};
    }
    const milliseconds left = remainingUntil(deadline);
    if (left.count() == 0) return {};
    // Without a pidfd this is a plain sleep, and the table alone shows the end of the wrapper.
    if (pollFor(ended.Get(), std::min(step, left))) {
      // One more look: the program may have started just before the wrapper ended.
      continue;
    }
    step = std::min(step * 2, kLastStep);
  }
}

bool waitForSocketAccept(const std::string& path, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  bool watchingDir = false;
  bool watchingParent = false;
  milliseconds step = kFirstStep;
  for (;;) {
    // The watch is placed before the connection attempt, so a socket created right after a failed
    // attempt still leaves an event to wake the poll. While the directory itself is missing its
    // parent is watched, and the directory's creation brings the loop back here to watch it.
    if (watch.Valid() && !watchingDir) {
      watchingDir =
          ::inotify_add_watch(watch.Get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) >= 0;
      if (!watchingDir && !watchingParent) {
        watchingParent = ::inotify_add_watch(watch.Get(), dir.parent_path().c_str(),
                                             IN_CREATE | IN_MOVED_TO) >= 0;
      }
    }
    const int failure = tryConnect(path);
    if (failure == 0) return true;
    const milliseconds left = remainingUntil(deadline);
    if (left.count() == 0) return false;
    // A missing socket shows up as an event; one that refuses is tried again shortly.
    const bool eventDriven = failure == ENOENT && (watchingDir || watchingParent);
    // With a watch in place, a missing socket waits for an event for all the time left. Any other
    // failure, such as a refusal from a socket nobody listens on yet, raises no event and is
    // retried after 1, 2, 4, 8, 16, then 20 ms.
    milliseconds timeout = eventDriven ? left : std::min(step, left);
    if (!eventDriven) step = std::min(step * 2, kLastStep);
    if (pollFor(watch.Get(), timeout)) drain(watch.Get());
  }
}

// Returns the entry of `names` that matched, a view of the caller's text that must outlive the
// result.
std::optional<std::string_view> waitForProcess(const std::vector<std::string_view>& names,
                                               milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  milliseconds step = kFirstProcessStep;
  for (;;) {
    if (std::expected<std::vector<ProcEntry>, Error> table = ReadProcTable()) {
      for (const ProcEntry& e : *table) {
        if (e.state == 'Z') continue;
        for (std::string_view name : names) {
          // A part of the process name is enough here, unlike the exact match in findProgram. The
          // process with the lowest id decides, then the order of `names`.
          if (e.name.find(name) != std::string::npos) return name;
        }
      }
    }
    const milliseconds left = remainingUntil(deadline);
    if (left.count() == 0) return std::nullopt;
    std::this_thread::sleep_for(std::min(step, left));
    step = std::min(step * 2, kLastProcessStep);
  }
}

bool waitForXSettingsOwner(const std::string& display, const XCookie* cookie, milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int screen = 0;
  BoundedXConnection conn(display, cookie, &screen, limit);
  if (xcb_connection_has_error(conn.get()) != 0) return false;
  const std::string atomName = "_XSETTINGS_S" + std::to_string(screen);
  XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      conn.get(),
      xcb_intern_atom(conn.get(), 0, static_cast<uint16_t>(atomName.size()), atomName.c_str()),
      nullptr));
  if (!atom) return false;
  milliseconds step = kFirstProcessStep;
  for (;;) {
    XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        conn.get(), xcb_get_selection_owner(conn.get(), atom->atom), nullptr));
    if (!owner) return false;
    if (owner->owner != XCB_NONE) return true;
    const milliseconds left = remainingUntil(deadline);
    if (left.count() == 0) return false;
    std::this_thread::sleep_for(std::min(step, left));
    step = std::min(step * 2, kLastProcessStep);
  }
}

}  // namespace plimo::services
