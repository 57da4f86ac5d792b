#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace plimo {

/// A hand-over queue of capacity 0: Send returns only once a receiver has taken the value.
/// It holds no buffer beyond the one value being offered. Any thread may send or receive.
template <typename T>
class HandoverQueue {
 public:
  using Clock = std::chrono::steady_clock;

  /// Offers value until a receiver takes it. Returns false, with the value withdrawn, when
  /// `stop` is requested or `timeout` passes first. A null timeout waits without limit.
  bool Send(T value, std::stop_token stop, std::optional<Clock::duration> timeout = {}) {
    std::unique_lock lock(mutex_);
    const auto deadline = deadlineOf(timeout);
    // One offer at a time: wait for the slot.
    if (!waitUntil(lock, stop, deadline, [&] { return !offered_; })) return false;
    offered_ = std::move(value);
    const uint64_t ticket = ++offers_;
    cv_.notify_all();
    if (waitUntil(lock, stop, deadline, [&] { return taken_ >= ticket; })) return true;
    // Withdraw unless a receiver took it in the meantime.
    if (taken_ >= ticket) return true;
    offered_.reset();
    cv_.notify_all();
    return false;
  }

  /// Takes the next offered value; nothing when `stop` is requested or `timeout` passes first.
  std::optional<T> Receive(std::stop_token stop, std::optional<Clock::duration> timeout = {}) {
    std::unique_lock lock(mutex_);
    if (!waitUntil(lock, stop, deadlineOf(timeout), [&] { return offered_.has_value(); })) {
      return std::nullopt;
    }
    std::optional<T> value = std::move(offered_);
    offered_.reset();
    taken_ = offers_;
    cv_.notify_all();
    return value;
  }

 private:
  static std::optional<Clock::time_point> deadlineOf(std::optional<Clock::duration> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
  }

  template <typename Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::stop_token& stop,
                 std::optional<Clock::time_point> deadline, Pred pred) {
    if (deadline) return cv_.wait_until(lock, stop, *deadline, pred);
    return cv_.wait(lock, stop, pred);
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::optional<T> offered_;  // the value on offer, guarded by mutex_
  uint64_t offers_ = 0;       // offers made so far
  uint64_t taken_ = 0;        // the last offer a receiver took
};

}  // namespace plimo
