#include "runtime/timers.h"

#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo {

Timers::Timers(std::string name)
    : name_(std::move(name)), thread_([this](std::stop_token stop) { run(stop); }) {}

Timers::~Timers() {
  thread_.request_stop();
  thread_.join();
}

void Timers::After(Clock::duration delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(Clock::now() + delay, std::move(fn));
  }
  wake_.notify_one();
}

size_t Timers::Pending() const {
  std::lock_guard lock(mutex_);
  return due_.size() + (running_ ? 1 : 0);
}

void Timers::run(std::stop_token stop) {
  SetThreadName(name_);
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const Clock::time_point next = due_.begin()->first;
    if (Clock::now() < next) {
      // Wakes early only for an earlier callback or the stop.
      wake_.wait_until(lock, stop, next, [&] { return due_.begin()->first < next; });
      continue;
    }
    std::function<void()> fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    running_ = true;
    lock.unlock();
    static_cast<void>(RunGuarded(name_, fn));
    lock.lock();
    running_ = false;
  }
}

}  // namespace plimo
