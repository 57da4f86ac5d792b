#include "runtime/handler_pool.h"

#include <algorithm>
#include <exception>

#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo {

HandlerPool::HandlerPool(std::string name, std::size_t capacity, std::function<void()> onFree,
                         std::chrono::milliseconds idle)
    : name_(std::move(name)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      onFree_(std::move(onFree)),
      idle_(idle) {
  threads_.reserve(capacity_);
}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::TryRun(std::function<void()>& job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (free_ > 0) {
    --free_;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }
  reapEnded();
  if (threads_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  try {
    threads_.emplace_back([this] {
      SetThreadName(name_);
      static_cast<void>(RunGuarded(name_, [this] { loop(); }));
    });
  } catch (const std::exception&) {
    // Out of threads (the task limit of the unit, of the user): the caller waits for a busy
    // thread instead, or gives up.
    job = std::move(jobs_.back());
    jobs_.pop_back();
    return false;
  }
  return true;
}

void HandlerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void HandlerPool::reapEnded() {
  for (const std::thread::id id : ended_) {
    auto it =
        std::ranges::find_if(threads_, [id](const std::thread& t) { return t.get_id() == id; });
    // It gave up the lock for the last time as it ended: the join waits only for its exit.
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

void HandlerPool::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!cv_.wait_for(lock, idle_, [this] { return !jobs_.empty() || stopping_; })) {
      // No job is bound to an idle thread while none waits, so this one is counted free.
      --free_;
      ended_.push_back(std::this_thread::get_id());
      return;
    }
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // A job that throws is reported and the thread serves on: a thread that ended here would
    // still count against the pool's bound and never be free again.
    static_cast<void>(RunGuarded(name_, [&] {
      job();
      job = nullptr;
    }));
    lock.lock();
    ++free_;
    if (!stopping_) {
      lock.unlock();
      static_cast<void>(RunGuarded(name_, [this] { onFree_(); }));
      lock.lock();
    }
  }
}

}  // namespace plimo
