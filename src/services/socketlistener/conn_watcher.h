#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"

namespace plimo::services {

/// Holds the connections whose status has been read until their peer closes them or the
/// listener stops. The peer leaves such a connection open and we never read it again, so one
/// thread watches them all for the peer's close only (POLLRDHUP, never POLLIN): data that
/// arrives later neither wakes it nor is read.
class ConnWatcher {
 public:
  /// Starts watching; the watch ends when `ctx` stops or the watcher is destroyed.
  explicit ConnWatcher(std::stop_token ctx);
  ~ConnWatcher();
  ConnWatcher(const ConnWatcher&) = delete;
  ConnWatcher& operator=(const ConnWatcher&) = delete;

  /// Holds `conn` until its peer closes it. Any thread may call it.
  void Keep(UniqueFd conn);

 private:
  void wake();
  void run(std::stop_token stop);

  UniqueFd wake_;  // eventfd: a connection to keep, or the stop
  std::mutex mutex_;
  std::vector<UniqueFd> incoming_;  // handed over by Keep, guarded by mutex_
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> link_;  // ctx stops the thread
};

}  // namespace plimo::services
