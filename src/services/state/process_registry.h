#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/process_handle.h"
#include "runtime/timers.h"

namespace plimo::services {

/// The session's programs by registry name ("Xorg", "start-xorg", a desktop's name, ...)
/// with their process ids; 0 stands for a program that was not found. Entries are written by
/// registration timers about 2 seconds after a program starts, and removed when the program
/// is ended. Each entry holds its process from the moment it is known to be that process (a
/// wrapper from its start, a program when it is found), so that the process, and never one that
/// gets its id later, is what is ended. Every method may be called from any thread.
class ProcessRegistry {
 public:
  /// The ids, as the records show them.
  using Map = std::map<std::string, int64_t>;
  /// A registered process: its id, and the hold on it (empty for the id 0, and for a process
  /// that had already gone when it was to be held).
  struct Entry {
    int64_t pid = 0;
    ProcessHandle process;
  };
  using Entries = std::map<std::string, Entry>;

  /// How long after a start its entries are written.
  static constexpr std::chrono::seconds kRegisterDelay{2};

  ProcessRegistry();

  /// In `kRegisterDelay`, registers `name` with the started wrapper `wrapper`, held since its
  /// start: the direct task.
  void RegisterLater(const std::string& name, const ProcessHandle& wrapper);
  /// The same for a child of this process that nobody has reaped yet, held from now on.
  void RegisterLater(const std::string& name, pid_t pid);
  /// In `kRegisterDelay`, registers `name` with the process of the program that `wrapper` (a
  /// started runuser or sudo) runs under that kernel name as `owner`: the wrapper itself or its
  /// nearest descendant; failing that, one that left the wrapper's tree and was adopted by this
  /// process, never another process of that name (0 when there is none). The lookup task.
  void RegisterProgramLater(const std::string& name, const ProcessHandle& wrapper, uid_t owner);
  /// RegisterProgramLater without the delay.
  void SetProgram(const std::string& name, const ProcessHandle& wrapper, uid_t owner);
  /// Registrations not written yet.
  size_t PendingRegistrations() const;
  /// Waits until no registration is pending, or until `deadline`: whether none is.
  [[nodiscard]] bool WaitPending(std::chrono::steady_clock::time_point deadline) const;
  /// Drops every registration not written yet: the programs they name belong to a session
  /// that is being torn down, and their ids must not reach the next session's registry.
  /// Safe to call with the registry locked (inside WithLocked).
  void ForgetPending() { epoch_.fetch_add(1); }

  /// Registers `name` with the process `pid` now runs: one that cannot have been replaced
  /// (a test's own), or a pid of 0 or less.
  void Set(const std::string& name, int64_t pid);
  void Set(const std::string& name, const ProcessHandle& process);
  std::optional<int64_t> Find(const std::string& name) const;
  std::optional<Entry> FindEntry(const std::string& name) const;
  void Erase(const std::string& name);
  Map Snapshot() const;
  /// The ids of `entries`, as the records show them.
  static Map Ids(const Entries& entries);

  /// After every change of the entries (and on Touch), calls `changed` on the daemon's event
  /// loop with the entries as they were after it: the registry unlocked, one call at a time,
  /// and one call for the changes made before it could run. It must not call the registry and
  /// must not wait on the registry's other work. Set once, before the registry is shared.
  void OnChange(std::function<void(const Entries&)> changed) { changed_ = std::move(changed); }
  /// Hands the entries as they are to the OnChange function.
  void Touch();
  /// Waits until the OnChange function has returned for every change made before this call, or
  /// until `deadline`: whether it has. Not on the event loop's thread, which would wait for
  /// itself.
  [[nodiscard]] bool SyncChanges(std::chrono::steady_clock::time_point deadline) const;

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
    Entry entry;
    uint64_t epoch;
  };

  /// Schedules a registration of its own timer, counted until it is written or dropped.
  void scheduleRegistration(std::function<void()> write);
  void writeProgram(const std::string& name, const ProcessHandle& wrapper, uid_t owner,
                    uint64_t epoch, bool scheduled);
  /// Sets the entry unless ForgetPending was called since `epoch` was read; `scheduled` for a
  /// registration's timer, which is pending no more once it is set or left to a Holding.
  void setIfCurrent(const std::string& name, Entry entry, uint64_t epoch, bool scheduled);
  /// With mutex_ held: the entries as they are now go to the OnChange function.
  void changedLocked();
  /// On the event loop: calls the OnChange function with the latest entries until none is new.
  void handChanges();

  mutable std::mutex mutex_;
  Entries processes_;                            // guarded by mutex_
  std::function<void(const Entries&)> changed_;  // run by handChanges only
  std::atomic<uint64_t> epoch_{0};               // compared under mutex_
  // Taken before mutex_ by setIfCurrent and WaitPending, after it by a Holding that ends and by
  // setIfCurrent when it writes.
  mutable std::mutex dueMutex_;
  mutable std::condition_variable noneDue_;  // scheduled_ or due_ went down
  int holders_ = 0;       // guarded by dueMutex_; Holdings that hold or wait for mutex_
  std::vector<Due> due_;  // guarded by dueMutex_
  size_t scheduled_ = 0;  // guarded by dueMutex_; registration timers not yet run
  // Taken after mutex_, or alone.
  mutable std::mutex changeMutex_;
  mutable std::condition_variable handed_;  // handedUpTo_ went up
  std::optional<Entries> nextChange_;       // guarded by changeMutex_; not yet handed over
  uint64_t changes_ = 0;                    // guarded by changeMutex_; changes noted so far
  uint64_t handedUpTo_ = 0;  // guarded by changeMutex_; changes the function has returned for
  bool handing_ = false;     // guarded by changeMutex_; handChanges is scheduled or runs
  Timers timers_;  // last: pending registrations and hand-overs are dropped before the rest goes
};

}  // namespace plimo::services
