#include "runtime/timers.h"

#include "runtime/thread_guard.h"

namespace plimo {

Timers::Timers(std::string name) : name_(std::move(name)), loop_(Events()) {}

Timers::~Timers() {
  std::map<uint64_t, EventLoop::Id> due;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    due.swap(due_);
  }
  // Without the lock: a callback that fell due meanwhile waits for it, and Remove waits for
  // that callback.
  for (const auto& [serial, id] : due) loop_.Remove(id);
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
}

void Timers::After(Clock::duration delay, std::function<void()> fn) {
  // Held while the timer is set, so that a callback due at once finds its entry.
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  const uint64_t serial = ++serial_;
  due_[serial] = loop_.After(delay, [this, serial, fn = std::move(fn)] { fire(serial, fn); });
}

void Timers::fire(uint64_t serial, const std::function<void()>& fn) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || due_.erase(serial) == 0) return;
    running_ = true;
  }
  static_cast<void>(RunGuarded(name_, fn));
  std::lock_guard lock(mutex_);
  running_ = false;
  idle_.notify_all();
}

size_t Timers::Pending() const {
  std::lock_guard lock(mutex_);
  return due_.size() + (running_ ? 1 : 0);
}

}  // namespace plimo
