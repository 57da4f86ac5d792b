#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/timers.h"

namespace plimo::services {

/// The session's programs by registry name ("Xorg", "start-xorg", a desktop's name, ...)
/// with their process ids; 0 stands for a program that was not found. Entries are written by
/// registration timers about 2 seconds after a program starts, and removed when the program
/// is ended. Every method may be called from any thread.
class ProcessRegistry {
 public:
  using Map = std::map<std::string, int64_t>;

  /// How long after a start its entries are written.
  static constexpr std::chrono::seconds kRegisterDelay{2};

  ProcessRegistry();

  /// In `kRegisterDelay`, registers `name` with `pid`: the direct task of a started wrapper.
  void RegisterLater(const std::string& name, pid_t pid);
  /// In `kRegisterDelay`, registers `name` with the last process of that name that runs as
  /// `owner` (0 when there is none): the lookup task of a started program. Only the account the
  /// program was started as counts: a name from a request must never reach another user's
  /// process, let alone a host service.
  void RegisterLookupLater(const std::string& name, uid_t owner);
  /// In `kRegisterDelay`, registers `name` with the process of the program that `wrapper` (a
  /// started runuser or sudo) runs under that kernel name: the wrapper itself or its nearest
  /// descendant, never another process of that name (0 when there is none).
  void RegisterProgramLater(const std::string& name, pid_t wrapper);
  /// Registrations not written yet.
  size_t PendingRegistrations() const;
  /// Drops every registration not written yet: the programs they name belong to a session
  /// that is being torn down, and their ids must not reach the next session's registry.
  /// Safe to call with the registry locked (inside WithLocked).
  void ForgetPending() { epoch_.fetch_add(1); }

  void Set(const std::string& name, int64_t pid);
  std::optional<int64_t> Find(const std::string& name) const;
  void Erase(const std::string& name);
  Map Snapshot() const;

  /// Runs `fn` with the entries, the registry locked throughout: a registration that falls due
  /// meanwhile is written when `fn` returns (unless ForgetPending dropped it), before the lock
  /// is let go.
  template <typename Fn>
  auto WithLocked(Fn&& fn) {
    Holding holding(*this);
    return fn(processes_);
  }

 private:
  // A long hold of the registry lock (WithLocked). Registrations run on the daemon's shared
  // event loop, which must not wait seconds for a teardown: while one holds the lock, they are
  // left in due_ for the holder to write.
  class Holding {
   public:
    explicit Holding(ProcessRegistry& registry);
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

   private:
    ProcessRegistry& registry_;
  };
  struct Due {
    std::string name;
    int64_t pid;
    uint64_t epoch;
  };

  void writeLookup(const std::string& name, uid_t owner, uint64_t epoch);
  void writeProgram(const std::string& name, pid_t wrapper, uint64_t epoch);
  /// Sets the entry unless ForgetPending was called since `epoch` was read.
  void setIfCurrent(const std::string& name, int64_t pid, uint64_t epoch);

  mutable std::mutex mutex_;
  Map processes_;  // guarded by mutex_
  std::atomic<uint64_t> epoch_{0};  // compared under mutex_
  // Taken before mutex_ by setIfCurrent, after it by a Holding that ends.
  mutable std::mutex dueMutex_;
  int holders_ = 0;       // guarded by dueMutex_; Holdings that hold or wait for mutex_
  std::vector<Due> due_;  // guarded by dueMutex_
  Timers timers_;  // last: pending registrations are dropped before the entries go
};

}  // namespace plimo::services
