#include "services/state/process_registry.h"

#include <thread>

#include "logger/logger.h"
#include "services/utils/proctable.h"
#include "services/utils/readiness.h"

namespace plimo::services {
namespace {

// The host's processes; none (logged) when /proc cannot be read.
std::optional<std::vector<ProcEntry>> readTable() {
  std::expected<std::vector<ProcEntry>, Error> table = ReadProcTable();
  if (table) return std::move(*table);
  logger::Get().Error().Err(table.error()).Msg("[PROC MANAGEMENT]:> geting processes list failed");
  return std::nullopt;
}

}  // namespace

ProcessRegistry::ProcessRegistry() : timers_("registry") {}

void ProcessRegistry::RegisterLater(const std::string& name, pid_t pid) {
  const uint64_t epoch = epoch_.load();
  timers_.After(kRegisterDelay, [this, name, pid, epoch] { setIfCurrent(name, pid, epoch); });
}

void ProcessRegistry::RegisterLookupLater(const std::string& name, uid_t owner) {
  const uint64_t epoch = epoch_.load();
  timers_.After(kRegisterDelay, [this, name, owner, epoch] { writeLookup(name, owner, epoch); });
}

void ProcessRegistry::setIfCurrent(const std::string& name, int64_t pid, uint64_t epoch) {
  // Never waits for mutex_ while a teardown may hold it, and never holds dueMutex_ while it
  // waits: the Holding takes the two in the other order.
  for (;;) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (epoch_.load() == epoch) processes_[name] = pid;
      return;
    }
    {
      std::lock_guard due(dueMutex_);
      if (holders_ > 0) {
        due_.push_back({name, pid, epoch});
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
    for (const Due& d : registry_.due_) {
      if (registry_.epoch_.load() == d.epoch) registry_.processes_[d.name] = d.pid;
    }
    registry_.due_.clear();
    --registry_.holders_;
  }
  registry_.mutex_.unlock();
}

void ProcessRegistry::RegisterProgramLater(const std::string& name, pid_t wrapper) {
  const uint64_t epoch = epoch_.load();
  timers_.After(kRegisterDelay,
                [this, name, wrapper, epoch] { writeProgram(name, wrapper, epoch); });
}

size_t ProcessRegistry::PendingRegistrations() const {
  // A registration left for a teardown to write is pending until it is written.
  std::lock_guard due(dueMutex_);
  return timers_.Pending() + due_.size();
}

void ProcessRegistry::writeLookup(const std::string& name, uid_t owner, uint64_t epoch) {
  std::optional<std::vector<ProcEntry>> table = readTable();
  setIfCurrent(name, table ? lastWithName(*table, name, owner) : 0, epoch);
}

void ProcessRegistry::writeProgram(const std::string& name, pid_t wrapper, uint64_t epoch) {
  std::optional<std::vector<ProcEntry>> table = readTable();
  setIfCurrent(name, table ? findProgram(*table, wrapper, name).value_or(0) : 0, epoch);
}

void ProcessRegistry::Set(const std::string& name, int64_t pid) {
  std::lock_guard lock(mutex_);
  processes_[name] = pid;
}

std::optional<int64_t> ProcessRegistry::Find(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(name);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

void ProcessRegistry::Erase(const std::string& name) {
  std::lock_guard lock(mutex_);
  processes_.erase(name);
}

ProcessRegistry::Map ProcessRegistry::Snapshot() const {
  std::lock_guard lock(mutex_);
  return processes_;
}

}  // namespace plimo::services
