#include "services/socketlistener/socketlistener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/task_group.h"
#include "server/gatewayerrors/errors.h"
#include "services/socketlistener/conn_watcher.h"

namespace plimo::services {

using gatewayerrors::ErrCheckSocketExist;
using gatewayerrors::ErrChmodSocket;
using gatewayerrors::ErrConnClosed;
using gatewayerrors::ErrConnWait;
using gatewayerrors::ErrEmptySocket;
using gatewayerrors::ErrFailedListenSocket;
using gatewayerrors::ErrFailedRemoveSocket;
using gatewayerrors::ErrReadingMsgFromSocket;
using models::Status;

namespace {

constexpr size_t kMaxMessage = 1024;
constexpr std::chrono::seconds kReadDelay{1};

// The socket bound at `path`, not listening yet.
std::expected<UniqueFd, Error> bindUnix(const std::string& path) {
  const std::string what = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return std::unexpected(SysError(what, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return std::unexpected(SysError(what + ": socket", errno));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(SysError(what + ": bind", errno));
  }
  return fd;
}

Error listenUnix(int fd, const std::string& path) {
  if (::listen(fd, SOMAXCONN) == 0) return {};
  const int err = errno;
  ::unlink(path.c_str());
  return SysError("listen unix " + path + ": listen", err);
}

// Waits until `conn` has something to read (data, its peer's close, or the listener's stop,
// which shuts it down); false when the deadline passes first.
bool waitForStatus(int conn, std::stop_token ctx) {
  std::stop_callback unblock(ctx, [conn] { ::shutdown(conn, SHUT_RDWR); });
  const auto deadline = std::chrono::steady_clock::now() + SocketListener::kReadDeadline;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = conn, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read reports the failure
  }
}

// Whether `bytes` may still grow into a status name: a proper beginning of one.
bool beginsAStatus(std::string_view bytes) {
  return std::any_of(models::StatusNames.begin(), models::StatusNames.end(),
                     [&](std::string_view name) {
                       return bytes.size() < name.size() && name.starts_with(bytes);
                     });
}

// What the second before the read stands for: the sender's whole message having arrived.
// Returns once the connection holds something other than the beginning of a status name (a
// whole name, anything else, or its end), or after the second.
void waitForWholeStatus(int conn, std::stop_token ctx) {
  std::stop_callback unblock(ctx, [conn] { ::shutdown(conn, SHUT_RDWR); });
  const auto deadline = std::chrono::steady_clock::now() + kReadDelay;
  std::chrono::milliseconds step{1};
  char buf[kMaxMessage];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.stop_requested()) return;
    pollfd p{.fd = conn, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const ssize_t got = ::recv(conn, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0 || !beginsAStatus(std::string_view(buf, static_cast<size_t>(got)))) return;
    // Part of a name: the rest is on its way, and poll would not wait for it.
    std::this_thread::sleep_for(std::min(step, left));
    step = std::min(step * 2, std::chrono::milliseconds{20});
  }
}


}  // namespace

SocketListener::SocketListener(std::string socketName, std::chrono::milliseconds handoverLimit,
                               bool fastStart)
    : socketName(std::move(socketName)), handoverLimit_(handoverLimit), fastStart_(fastStart) {}

void SocketListener::AllowPeer(uid_t uid, uint64_t session) {
  std::lock_guard lock(peerMutex_);
  allowedUid_ = uid;
  session_ = session;
}

void SocketListener::AllowNoPeer(uint64_t session) {
  std::lock_guard lock(peerMutex_);
  // The teardown of an earlier session must not silence the one that has begun since.
  if (session >= session_) allowedUid_ = kNoPeer;
}

std::optional<uint64_t> SocketListener::admit(uid_t uid) const {
  std::lock_guard lock(peerMutex_);
  if (uid != 0 && (allowedUid_ == kNoPeer || uid != allowedUid_)) return std::nullopt;
  return session_;
}

Error SocketListener::RunListener(std::stop_token ctx) {
  const auto& log = logger::Get();
  log.Debug().Msg("[SOKET LISTENER]:> Start socket listener");
  if (Error err = checkSocket()) {
    log.Error().Err(err).Msg("[SOKET LISTENER]:> error while checking socket existence");
    return err;
  }

  log.Debug().Msg("[SOKET LISTENER]:> creating a listener");
  std::expected<UniqueFd, Error> listener = bindUnix(socketName);
  if (!listener) {
    log.Error().Err(listener.error()).Msg("error creating a listener");
    return Wrap(ErrFailedListenSocket, listener.error());
  }

  log.Debug().Msg("[SOKET LISTENER]:> chmod socket");
  // Everyone may connect; who may report is decided per connection by its credentials. Before
  // the listen: a socket that takes connections already has its mode.
  if (::chmod(socketName.c_str(), 0777) != 0) {
    Error err = SysError("chmod " + socketName, errno);
    ::unlink(socketName.c_str());
    return Wrap(ErrChmodSocket, err);
  }
  if (Error err = listenUnix(listener->Get(), socketName)) {
    log.Error().Err(err).Msg("error creating a listener");
    return Wrap(ErrFailedListenSocket, err);
  }

  const int listenFd = listener->Get();
  HandoverQueue<Accepted> conns;
  TaskGroup group(ctx);
  group.Go("status-read", [&](std::stop_token gctx) -> Error {
    logger::Get().Debug().Msg("[SOKET LISTENER]:> start reading messages from socket");
    Error err = listenSocket(gctx, conns);
    if (err) {
      logger::Get().Error().Err(err).Msg("[SOKET LISTENER]:> error reading messages from socket");
    }
    return err;
  });
  // The closer needs no thread: it acts on the thread that stops the group.
  group.OnStop([&](std::stop_token) -> Error {
    // Shutting the socket down wakes the pending accept; the descriptor itself is closed
    // only after every task has ended, so no other file can take its number meanwhile.
    ::shutdown(listenFd, SHUT_RDWR);
    ::unlink(socketName.c_str());
    logger::Get().Debug().Msg("[SOKET LISTENER]:> close listener");
    return ErrContextCanceled;
  });
  // This thread accepts.
  group.RunHere([&](std::stop_token gctx) -> Error {
    logger::Get().Debug().Msg("[SOKET LISTENER]:> creating a connection");
    Error err = createConn(listenFd, conns, gctx);
    if (err) logger::Get().Error().Err(err).Msg("[SOKET LISTENER]:> error creating a connection");
    return err;
  });

  if (Error err = group.Wait()) {
    log.Error().Err(err).Msg("[SOKET LISTENER]:> a task of the socket listener failed");
    return err;
  }
  return {};
}

Error SocketListener::checkSocket() {
  const auto& log = logger::Get();
  std::expected<bool, Error> exists = doesSocketExist(socketName);
  if (!exists) {
    log.Error().Err(exists.error()).Msg("error while checking socket existence");
    return exists.error();
  }
  if (*exists) {
    log.Debug().Msg("Socket exist");
    if (::remove(socketName.c_str()) != 0) {
      Error err = SysError("remove " + socketName, errno);
      log.Error().Err(err).Msg("error when deleting a socket");
      return Wrap(ErrFailedRemoveSocket, err);
    }
  }
  return {};
}

std::expected<bool, Error> doesSocketExist(const std::string& path) {
  // The path itself, not what a link there points to: a dangling link left at the path
  // would otherwise pass for nothing and make the bind fail.
  std::expected<bool, Error> exists = EntryExists(path);
  if (!exists) return std::unexpected(Wrap(ErrCheckSocketExist, exists.error()));
  return *exists;
}

Error SocketListener::createConn(int listenFd, HandoverQueue<Accepted>& conns,
                                 std::stop_token ctx) {
  const auto& log = logger::Get();
  for (;;) {
    log.Debug().Msg("Waiting for connection");
    UniqueFd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Wrap(ErrConnWait, SysError("accept", errno));
    }

    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
      log.Warn()
          .Err(SysError("getsockopt SO_PEERCRED", errno))
          .Msg("[SOKET LISTENER]:> status sender unknown, connection closed");
      continue;
    }
    // Its status belongs to the session of now, however late it is read.
    const std::optional<uint64_t> session = admit(peer.uid);
    if (!session) {
      log.Warn()
          .Int("uid", peer.uid)
          .Int("pid", peer.pid)
          .Msg("[SOKET LISTENER]:> status sender is not permitted, connection closed");
      continue;
    }

    log.Debug().Msg("Conn returns");
    // Withdrawn only when the listener stops; the connection is closed with it and the
    // next accept fails on the shut-down socket.
    conns.Send({.conn = std::move(conn), .session = *session}, ctx);
  }
}

Error SocketListener::listenSocket(std::stop_token ctx, HandoverQueue<Accepted>& conns) {
  const auto& log = logger::Get();
  log.Debug().Msg("[SOCKET LISTENER]:> start listening socket");
  ConnWatcher finished(ctx);
  for (;;) {
    std::optional<Accepted> accepted = conns.Receive(ctx);
    if (!accepted) {
      log.Debug().Msg("[SOKET LISTENER]:> gCtx done");
      return {};
    }
    UniqueFd& conn = accepted->conn;
    const int fd = conn.Get();

    if (fastStart_) {
      waitForWholeStatus(fd, ctx);
    } else {
      static_cast<void>(SleepFor(ctx, kReadDelay));
    }
    if (!waitForStatus(fd, ctx)) {
      // A silent peer must not keep the statuses behind it from being read.
      log.Warn().Msg("[SOKET LISTENER]:> no status within the read deadline, connection closed");
      continue;
    }
    std::expected<Status, Error> status = readSocketMsg(fd, ctx);
    if (status) {
      if (stateDefiner(*status, accepted->session, ctx)) finished.Keep(std::move(conn));
      continue;
    }
    // The listener stops (the connection closes with it), or the peer left without a word.
    if (Is(status.error(), ErrConnClosed) || Is(status.error(), ErrEmptySocket)) continue;
    return Wrap(ErrReadingMsgFromSocket, status.error());
  }
}

std::expected<Status, Error> SocketListener::readSocketMsg(int conn, std::stop_token ctx) {
  const auto& log = logger::Get();
  auto closedHere = [&]() -> std::expected<Status, Error> {
    log.Debug().Msg("Conn closed");
    return std::unexpected(ErrConnClosed);
  };
  if (ctx.stop_requested()) return closedHere();

  char buf[kMaxMessage];
  ssize_t n = 0;
  int readErr = 0;
  {
    // The listener's stop ends a read that waits for a silent peer.
    std::stop_callback unblock(ctx, [conn] { ::shutdown(conn, SHUT_RDWR); });
    do {
      n = ::recv(conn, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    readErr = errno;
  }
  if (n <= 0 && ctx.stop_requested()) return closedHere();
  if (n < 0) {
    Error err = SysError("read", readErr);
    log.Error().Err(err).Msg("error reading from socket");
    return std::unexpected(err);
  }
  if (n == 0) return std::unexpected(ErrEmptySocket);

  const std::string_view text(buf, static_cast<size_t>(n));
  log.Debug().Str("buf data", text).Msg("Check sata from soket");
  log.Debug().Msg("Readed from socket");
  Status status = Status::None;
  for (size_t i = 0; i < models::StatusNames.size(); ++i) {
    if (text == models::StatusNames[i]) {
      status = static_cast<Status>(i);
      break;
    }
  }
  log.Debug()
      .Int("check status", static_cast<int32_t>(status))
      .Msg("Check convert status from string");
  return status;
}

bool SocketListener::stateDefiner(Status status, uint64_t session, std::stop_token ctx) {
  const auto& log = logger::Get();
  switch (status) {
    case Status::ServerStartFail:
    case Status::ServerReady:
      log.Debug().Int("status", static_cast<int32_t>(status)).Msg("Server startup status received");
      handOver(servQueue, status, status, ctx);
      return true;
    case Status::UserConnected:
      log.Debug()
          .Int("status", static_cast<int32_t>(status))
          .Msg("User connection status received");
      handOver(connQueue, UserStatus{status, session}, status, ctx);
      return true;
    case Status::UserDisconnected:
      handOver(connQueue, UserStatus{status, session}, status, ctx);
      return false;
    default:
      return true;
  }
}

template <typename T>
void SocketListener::handOver(HandoverQueue<T>& queue, T value, Status status,
                              std::stop_token ctx) {
  if (queue.Send(std::move(value), ctx, handoverLimit_)) return;
  if (ctx.stop_requested()) return;
  // Nobody waits for it: a late status must not answer a later request.
  logger::Get()
      .Warn()
      .Int("status", static_cast<int32_t>(status))
      .Msg("[SOKET LISTENER]:> status was not taken by any reader, dropped");
}

}  // namespace plimo::services
