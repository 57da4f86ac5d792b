#pragma once

#include <security/pam_appl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/models/status.h"
#include "services/utils/account.h"
#include "services/utils/cgroup.h"

namespace plimo::services {

/// What the launcher knows of the current session: the remote user's connection status, the
/// keep-alive flags of the users' last desktop sessions, the session user, and the environment
/// and account its programs run with.
///
/// `ConnStatus` is atomic; everything else is guarded by a lock of its own, taken around one
/// access (readers get a copy). Session starts also hold the session lock (`lockSession`)
/// throughout, so there is one at a time. Every method may be called from any thread.
class SessionState {
 public:
  /// The last connection status; -1 before any report.
  int32_t ConnStatus() const { return connStatus_.load(); }
  void setConnStatus(models::Status status) {
    std::lock_guard lock(watchMutex_);
    connStatus_.store(static_cast<int32_t>(status));
    if (connWatch_) connWatch_(static_cast<int32_t>(status));
  }
  /// Calls `watch` with every status set from now on, on the setter's thread, in the order
  /// they are set. It must not block for long.
  void WatchConnStatus(std::function<void(int32_t)> watch) {
    std::lock_guard lock(watchMutex_);
    connWatch_ = std::move(watch);
  }

  /// The keep-alive flag of the user's last desktop session; false when there is none.
  bool IsSessionActive(const std::string& userName) const;
  /// Records the keep-alive flag of the user's last complete desktop start.
  void setKeepAlive(const std::string& userName, bool keepAlive);
  /// Forgets every user's desktop session.
  void clearSessions();
  std::map<std::string, bool> sessions() const;

  /// The number of the session the latest start began; 0 before the first.
  uint64_t serial() const;
  /// Begins a new session, after the previous one's teardown: its number.
  uint64_t beginSession();
  /// Marks the current session torn down and forgets every keep-alive record: the desktops
  /// they describe are gone with it. Returns its number.
  uint64_t endSession();
  /// Whether session `serial` is the current one and not torn down: what is reported for it
  /// still counts.
  bool isCurrent(uint64_t serial) const;
  /// Marks session `serial` torn down, unless it already was or a later one has begun:
  /// whether the caller is the one to tear it down.
  bool claimEnd(uint64_t serial);

  /// The user of the current desktop session; empty before the first.
  std::string usrChan() const;
  void setUsrChan(std::string userName);

  /// The whole environment of the session's programs; empty: ours.
  std::vector<std::string> customEnv() const;
  void setCustomEnv(std::vector<std::string> env);

  /// The session user's account entry; none before the first start.
  std::optional<Account> user() const;
  void setUser(Account account);

  /// The PAM transaction held by a GPU session.
  pam_handle_t* tx() const;
  void setTx(pam_handle_t* tx);

  /// Where sessions get their control groups; none: sessions have none. Set before any start.
  void useGroups(const SessionGroups* groups);
  const SessionGroups* groups() const;
  /// The current session's control group, made for a session of `kind` when it has none yet;
  /// none without groups or when it cannot be made (logged).
  std::shared_ptr<SessionGroup> sessionGroup(std::string_view kind);
  /// The current session's group, which the caller ends; the session has none afterwards.
  std::shared_ptr<SessionGroup> takeSessionGroup();
  /// The paths of the current session's group and of the groups kept to end later; empty
  /// without any.
  std::vector<std::string> sessionGroupPaths() const;
  /// Keeps a group whose end failed, for the next teardown; never a session's group again.
  void keepUnended(std::shared_ptr<SessionGroup> group);
  /// The groups kept by keepUnended, which the caller ends now.
  std::vector<std::shared_ptr<SessionGroup>> takeUnended();
  /// Makes `group`, an earlier run's, the current session's.
  void adoptSessionGroup(std::shared_ptr<SessionGroup> group);

  /// The session lock: held by a session start from its first step to its last.
  [[nodiscard]] std::unique_lock<std::mutex> lockSession() { return std::unique_lock(operation_); }

 private:
  std::mutex operation_;  // the session lock

  std::atomic<int32_t> connStatus_{static_cast<int32_t>(models::Status::None)};
  std::mutex watchMutex_;                   // held while a status is set and told
  std::function<void(int32_t)> connWatch_;  // guarded by watchMutex_

  mutable std::mutex mutex_;
  std::map<std::string, bool> sessions_;  // user name -> keep-alive; guarded by mutex_
  std::string usrChan_;                   // guarded by mutex_
  uint64_t serial_ = 0;                   // guarded by mutex_
  uint64_t ended_ = 0;                    // guarded by mutex_; the last session torn down

  std::vector<std::string> customEnv_;  // guarded by mutex_
  std::optional<Account> user_;         // guarded by mutex_
  pam_handle_t* tx_ = nullptr;          // guarded by mutex_

  const SessionGroups* groups_ = nullptr;               // guarded by mutex_
  std::shared_ptr<SessionGroup> group_;                 // guarded by mutex_
  std::vector<std::shared_ptr<SessionGroup>> unended_;  // guarded by mutex_
};

}  // namespace plimo::services
