#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>

#include "runtime/event_loop.h"
#include "runtime/unique_fd.h"

namespace plimo::services {

/// Holds the connections whose status has been read until their peer closes them or the
/// listener stops. The peer leaves such a connection open and we never read it again, so the
/// daemon's event loop watches each for the peer's close only (EPOLLRDHUP, never EPOLLIN): data
/// that arrives later neither wakes it nor is read.
class ConnWatcher {
 public:
  /// Starts watching; every connection held is closed when `ctx` stops or the watcher is
  /// destroyed.
  explicit ConnWatcher(std::stop_token ctx);
  ~ConnWatcher();
  ConnWatcher(const ConnWatcher&) = delete;
  ConnWatcher& operator=(const ConnWatcher&) = delete;

  /// Holds `conn` until its peer closes it; closes it at once once `ctx` has stopped. Any
  /// thread may call it.
  void Keep(UniqueFd conn);

 private:
  struct Held {
    UniqueFd conn;
    EventLoop::Id watch = 0;  // 0: not watched, held until the stop
  };

  // On the event loop: the peer of `fd` closed its end.
  void onPeerClosed(int fd);
  void closeAll();

  EventLoop& loop_;  // Events()
  std::mutex mutex_;
  std::unordered_map<int, Held> held_;  // guarded by mutex_; by descriptor
  bool stopped_ = false;                // guarded by mutex_
  std::optional<std::stop_callback<std::function<void()>>> link_;  // ctx's stop closes them all
};

}  // namespace plimo::services
