#include "services/socketlistener/conn_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "logger/logger.h"
#include "runtime/error.h"
#include "runtime/task_group.h"
#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo::services {

ConnWatcher::ConnWatcher(std::stop_token ctx) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.Valid()) {
    logger::Get()
        .Warn()
        .Err(SysError("eventfd", errno))
        .Msg("[SOKET LISTENER]:> finished connections stay open until the listener stops");
    return;
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    SetThreadName("status-conns");
    static_cast<void>(RunGuarded("status-conns", [&] { run(stop); }));
  });
  link_.emplace(ctx, [this] { thread_.request_stop(); });
}

ConnWatcher::~ConnWatcher() {
  link_.reset();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ConnWatcher::Keep(UniqueFd conn) {
  {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(conn));
  }
  wake();
}

void ConnWatcher::wake() {
  if (!wake_.Valid()) return;
  const uint64_t one = 1;
  // A full counter already wakes the watcher; nothing to do about a failed write.
  [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void ConnWatcher::run(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] { wake(); });
  std::vector<UniqueFd> held;  // closed when the watcher ends
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mutex_);
      for (UniqueFd& conn : incoming_) held.push_back(std::move(conn));
      incoming_.clear();
    }
    fds.assign(1, pollfd{.fd = wake_.Get(), .events = POLLIN, .revents = 0});
    for (const UniqueFd& conn : held) {
      fds.push_back(pollfd{.fd = conn.Get(), .events = POLLRDHUP, .revents = 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      logger::Get()
          .Warn()
          .Err(SysError("poll", errno))
          .Msg("[SOKET LISTENER]:> finished connections stay open until the listener stops");
      WaitForStop(stop);
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
    }
    // From the back, so the indexes of fds and held stay paired while erasing.
    for (size_t i = held.size(); i-- > 0;) {
      if ((fds[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      logger::Get().Debug().Msg("[SOKET LISTENER]:> status sender closed its connection");
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace plimo::services
