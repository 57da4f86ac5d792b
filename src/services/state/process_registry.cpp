#include "services/state/process_registry.h"

#include <unistd.h>

#include <thread>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/thread_guard.h"
#include "services/utils/proctable.h"

namespace plimo::services {
namespace {

// The host's processes; none (logged) when /proc cannot be read.
std::optional<std::vector<ProcEntry>> readTable() {
  std::expected<std::vector<ProcEntry>, Error> table = ReadProcTable();
  if (table) return std::move(*table);
  logger::Get().Error().Err(table.error()).Msg("[PROC MANAGEMENT]:> geting processes list failed");
  return std::nullopt;
}

// The program `wrapper` runs as `name` and `owner`, held: in the wrapper's tree while the
// wrapper is still the one started (an ended one is reaped at once, and its id may be another's
// by now), else among the programs this process adopted when they left a tree of its own
// (the trees of its own children are theirs). The id 0 when there is none.
ProcessRegistry::Entry findProgram(const std::vector<ProcEntry>& table,
                                   const ProcessHandle& wrapper, const std::string& name,
                                   uid_t owner) {
  std::optional<ProcEntry> found;
  // Not reaped now, so not at the table's reading either: the table's tree is its own.
  if (wrapper.Signal(0) == 0) found = firstInTrees(table, {wrapper.Pid()}, name, owner);
  if (!found) {
    std::vector<int64_t> adopted;
    const pid_t self = ::getpid();
    for (const ProcEntry& e : table) {
      if (e.ppid == self && !IsSpawnedChild(static_cast<pid_t>(e.pid))) {
        adopted.push_back(e.pid);
      }
    }
    found = firstInTrees(table, adopted, name, owner);
  }
  if (!found) return {};
  const auto pid = static_cast<pid_t>(found->pid);
  // Gone since the table was read: nothing to hold, and nothing to end later.
  return {.pid = pid, .process = ProcessHandle::OfStarted(pid, found->start)};
}

}  // namespace

ProcessRegistry::ProcessRegistry() : timers_("registry") {}

void ProcessRegistry::scheduleRegistration(std::function<void()> write) {
  {
    std::lock_guard due(dueMutex_);
    ++scheduled_;
  }
  timers_.After(kRegisterDelay, std::move(write));
}

void ProcessRegistry::RegisterLater(const std::string& name, const ProcessHandle& wrapper) {
  const uint64_t epoch = epoch_.load();
  const Entry entry{.pid = wrapper.Pid(), .process = wrapper};
  scheduleRegistration([this, name, entry, epoch] { setIfCurrent(name, entry, epoch, true); });
}

void ProcessRegistry::RegisterLater(const std::string& name, pid_t pid) {
  const ProcessHandle held = ProcessHandle::OfChild(pid);
  const uint64_t epoch = epoch_.load();
  const Entry entry{.pid = pid, .process = held};
  scheduleRegistration([this, name, entry, epoch] { setIfCurrent(name, entry, epoch, true); });
}

void ProcessRegistry::setIfCurrent(const std::string& name, Entry entry, uint64_t epoch,
                                   bool scheduled) {
  // Never waits for mutex_ while a teardown may hold it, and never holds dueMutex_ while it
  // waits: the Holding takes the two in the other order.
  for (;;) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (epoch_.load() == epoch) {
        processes_[name] = std::move(entry);
        changedLocked();
      }
      if (scheduled) {
        std::lock_guard due(dueMutex_);
        --scheduled_;
        noneDue_.notify_all();
      }
      return;
    }
    {
      std::lock_guard due(dueMutex_);
      if (holders_ > 0) {
        due_.push_back({name, std::move(entry), epoch});
        // Still pending, now as the Holding's to write.
        if (scheduled) --scheduled_;
        return;
      }
    }
    // A reader holds it for a moment.
    std::this_thread::yield();
  }
}

ProcessRegistry::Holding::Holding(ProcessRegistry& registry) : registry_(registry) {
  {
    std::lock_guard due(registry_.dueMutex_);
    ++registry_.holders_;
  }
  registry_.mutex_.lock();
}

ProcessRegistry::Holding::~Holding() {
  {
    std::lock_guard due(registry_.dueMutex_);
    for (Due& d : registry_.due_) {
      if (registry_.epoch_.load() == d.epoch) registry_.processes_[d.name] = std::move(d.entry);
    }
    registry_.due_.clear();
    --registry_.holders_;
    registry_.noneDue_.notify_all();
  }
  // The holder may have changed anything.
  registry_.changedLocked();
  registry_.mutex_.unlock();
}

void ProcessRegistry::RegisterProgramLater(const std::string& name, const ProcessHandle& wrapper,
                                           uid_t owner) {
  const uint64_t epoch = epoch_.load();
  scheduleRegistration(
      [this, name, wrapper, owner, epoch] { writeProgram(name, wrapper, owner, epoch, true); });
}

void ProcessRegistry::SetProgram(const std::string& name, const ProcessHandle& wrapper,
                                 uid_t owner) {
  writeProgram(name, wrapper, owner, epoch_.load(), false);
}

size_t ProcessRegistry::PendingRegistrations() const {
  // A registration left for a teardown to write is pending until it is written.
  std::lock_guard due(dueMutex_);
  return scheduled_ + due_.size();
}

bool ProcessRegistry::WaitPending(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock due(dueMutex_);
  return noneDue_.wait_until(due, deadline, [this] { return scheduled_ + due_.size() == 0; });
}

void ProcessRegistry::writeProgram(const std::string& name, const ProcessHandle& wrapper,
                                   uid_t owner, uint64_t epoch, bool scheduled) {
  std::optional<std::vector<ProcEntry>> table = readTable();
  setIfCurrent(name, table ? findProgram(*table, wrapper, name, owner) : Entry{}, epoch, scheduled);
}

void ProcessRegistry::changedLocked() {
  if (!changed_) return;
  std::lock_guard change(changeMutex_);
  nextChange_ = processes_;
  ++changes_;
  if (handing_) return;  // the running hand-over takes these entries too
  handing_ = true;
  timers_.After(std::chrono::seconds(0), [this] { handChanges(); });
}

void ProcessRegistry::handChanges() {
  for (;;) {
    Entries entries;
    uint64_t upTo = 0;
    {
      std::lock_guard change(changeMutex_);
      if (!nextChange_) {
        handing_ = false;
        return;
      }
      entries = std::move(*nextChange_);
      nextChange_.reset();
      upTo = changes_;
    }
    // One that throws must not stop the later ones.
    static_cast<void>(RunGuarded("registry changes", [&] { changed_(entries); }));
    std::lock_guard change(changeMutex_);
    handedUpTo_ = upTo;
    handed_.notify_all();
  }
}

bool ProcessRegistry::SyncChanges(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock change(changeMutex_);
  const uint64_t target = changes_;
  return handed_.wait_until(change, deadline, [&] { return handedUpTo_ >= target; });
}

void ProcessRegistry::Set(const std::string& name, int64_t pid) {
  ProcessHandle held =
      pid > 0 && pid <= INT32_MAX ? ProcessHandle::Of(static_cast<pid_t>(pid)) : ProcessHandle{};
  std::lock_guard lock(mutex_);
  processes_[name] = {.pid = pid, .process = std::move(held)};
  changedLocked();
}

void ProcessRegistry::Set(const std::string& name, const ProcessHandle& process) {
  std::lock_guard lock(mutex_);
  processes_[name] = {.pid = process.Pid(), .process = process};
  changedLocked();
}

std::optional<int64_t> ProcessRegistry::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(name);
  if (it == processes_.end()) return std::nullopt;
  return it->second.pid;
}

std::optional<ProcessRegistry::Entry> ProcessRegistry::FindEntry(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(name);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

void ProcessRegistry::Erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (processes_.erase(name) > 0) changedLocked();
}

void ProcessRegistry::Touch() {
  std::lock_guard lock(mutex_);
  changedLocked();
}

ProcessRegistry::Map ProcessRegistry::Snapshot() const {
  std::lock_guard lock(mutex_);
  return Ids(processes_);
}

ProcessRegistry::Map ProcessRegistry::Ids(const Entries& entries) {
  Map ids;
  for (const auto& [name, entry] : entries) ids.emplace(name, entry.pid);
  return ids;
}

}  // namespace plimo::services
