#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "domain/models/status.h"
#include "runtime/error.h"
#include "runtime/handover_queue.h"
#include "runtime/unique_fd.h"

namespace plimo::services {

/// A user status and the session during which its connection was accepted (0: before any).
struct UserStatus {
  models::Status status = models::Status::None;
  uint64_t session = 0;
};

/// The launcher's end of the streaming server's status channel: a Unix stream socket at
/// `socketName`, one status per connection, handed over on `servQueue` (start-up statuses)
/// or `connQueue` (user statuses, with the session they belong to).
///
/// Created once before any task starts; the queues are shared with their readers, the
/// other fields never change. RunListener is called once, by the listener task.
class SocketListener {
 public:
  /// How long a status waits for its reader before it is dropped.
  static constexpr std::chrono::milliseconds kHandoverLimit{30'000};
  /// How long, after the pause that follows the accept, a connection may stay silent before
  /// it is closed unread.
  static constexpr std::chrono::seconds kReadDeadline{3};

  /// With `fastStart` a connection is read as soon as it holds a whole status (at most after
  /// the usual second) instead of always a second after its accept.
  explicit SocketListener(std::string socketName,
                          std::chrono::milliseconds handoverLimit = kHandoverLimit,
                          bool fastStart = false);
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  int64_t connStatus = -1;  // set at creation, read by nothing
  HandoverQueue<bool> CloseChan;
  HandoverQueue<models::Status> servQueue;  // SERVER_START_FAIL, SERVER_READY
  HandoverQueue<UserStatus> connQueue;      // USER_CONNECTED, USER_DISCONNECTED
  const std::string socketName;

  /// Listens until `ctx` stops or one of its tasks fails; always returns an error (the
  /// cancellation's when nothing else failed). The socket file is gone when it returns.
  [[nodiscard]] Error RunListener(std::stop_token ctx);

  /// Connections accepted from now on belong to session `session`, and the account `uid`
  /// (kNoPeer: none) may report on them besides root; replaces the previous account and
  /// session. Called when a session start begins, before its first program runs.
  void AllowPeer(uid_t uid, uint64_t session);
  /// Session `session` has ended: unless a later session has been allowed since, only root may
  /// report again, and its leftover processes cannot speak for the next session.
  void AllowNoPeer(uint64_t session);
  static constexpr uid_t kNoPeer = static_cast<uid_t>(-1);

  /// Removes a file left at socketName.
  [[nodiscard]] Error checkSocket();

  /// An accepted connection and the session its status belongs to.
  struct Accepted {
    UniqueFd conn;
    uint64_t session = 0;
  };

  /// Accept loop: hands each permitted connection over on `conns`; ends when the listening
  /// socket is shut down.
  [[nodiscard]] Error createConn(int listenFd, HandoverQueue<Accepted>& conns, std::stop_token ctx);

  /// Reader loop: one status from each connection, until `ctx` stops. A connection silent
  /// past kReadDeadline is closed unread. A connection whose status has been read is kept
  /// open, never read again, until its peer closes it or `ctx` stops.
  [[nodiscard]] Error listenSocket(std::stop_token ctx, HandoverQueue<Accepted>& conns);

  /// One read of at most 1024 bytes; the status it names, or -1 for any other text.
  [[nodiscard]] std::expected<models::Status, Error> readSocketMsg(int conn, std::stop_token ctx);

  /// Hands the status to its queue, a user status with `session`; false when the connection is
  /// to be closed now.
  bool stateDefiner(models::Status status, uint64_t session, std::stop_token ctx);

  /// Whether a peer with this user id may report.
  bool peerAllowed(uid_t uid) const { return admit(uid).has_value(); }

 private:
  /// The session a connection of a peer with this user id belongs to, accepted now; none when
  /// the peer may not report.
  std::optional<uint64_t> admit(uid_t uid) const;
  template <typename T>
  void handOver(HandoverQueue<T>& queue, T value, models::Status status, std::stop_token ctx);

  const std::chrono::milliseconds handoverLimit_;
  const bool fastStart_;
  mutable std::mutex peerMutex_;
  uid_t allowedUid_ = kNoPeer;  // guarded by peerMutex_
  uint64_t session_ = 0;        // guarded by peerMutex_
};

/// Whether anything is at `path` itself; a symbolic link counts as itself, whatever its
/// target (a dangling one included).
[[nodiscard]] std::expected<bool, Error> doesSocketExist(const std::string& path);

}  // namespace plimo::services
