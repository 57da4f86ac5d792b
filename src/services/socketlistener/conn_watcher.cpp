#include "services/socketlistener/conn_watcher.h"

#include <sys/epoll.h>

#include "logger/logger.h"
#include "runtime/error.h"

namespace plimo::services {

ConnWatcher::ConnWatcher(std::stop_token ctx) : loop_(Events()) {
  link_.emplace(ctx, [this] { closeAll(); });
}

ConnWatcher::~ConnWatcher() {
  link_.reset();
  closeAll();
}

void ConnWatcher::Keep(UniqueFd conn) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const int fd = conn.Get();
  // Under the lock: the peer's close, reported at once, must find the connection held.
  std::expected<EventLoop::Id, Error> watch =
      loop_.Watch(fd, EPOLLRDHUP, [this, fd](uint32_t) { onPeerClosed(fd); });
  if (!watch) {
    logger::Get()
        .Warn()
        .Err(watch.error())
        .Msg("[SOKET LISTENER]:> finished connections stay open until the listener stops");
  }
  held_.emplace(fd, Held{.conn = std::move(conn), .watch = watch.value_or(0)});
}

void ConnWatcher::onPeerClosed(int fd) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(fd);
  if (it == held_.end()) return;
  loop_.Remove(it->second.watch);  // before the descriptor closes
  held_.erase(it);
  logger::Get().Debug().Msg("[SOKET LISTENER]:> status sender closed its connection");
}

void ConnWatcher::closeAll() {
  std::unordered_map<int, Held> held;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    held.swap(held_);
  }
  // Without the lock, which a peer's close being handled now waits for.
  for (auto& [fd, h] : held) {
    if (h.watch != 0) loop_.Remove(h.watch);
  }
}

}  // namespace plimo::services
