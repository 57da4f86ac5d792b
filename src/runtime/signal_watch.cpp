/*
 * Turns a set of signals into the return values of a blocking call. Open makes a signalfd for the
 * set and an eventfd, then blocks the set in the calling thread. Next polls both descriptors, and
 * a stop callback writes to the eventfd to end the wait.
 */
#include "runtime/signal_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

namespace plimo {

SignalWatch::SignalWatch(UniqueFd signals, UniqueFd wake)
    : signals_(std::move(signals)), wake_(std::move(wake)) {}

std::expected<SignalWatch, Error> SignalWatch::Open(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.Valid()) return std::unexpected(SysError("signalfd", errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return std::unexpected(SysError("eventfd", errno));
  // Done last, so that a failure to make either descriptor returns with the signal mask untouched.
  // pthread_sigmask returns its error code instead of setting errno.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(SysError("pthread_sigmask", rc));
  }
  return SignalWatch(std::move(fd), std::move(wake));
}

std::expected<int, Error> SignalWatch::Next(std::stop_token stop) {
  // With a stop already requested, the callback runs right here and the poll below returns at
  // once.
  std::stop_callback onStop(stop, [this] {
    const uint64_t one = 1;
    // A full counter already wakes the waiter.
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{.fd = signals_.Get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.Get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("poll", errno));
    }
    // A signal that came with the stop is still reported.
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(signals_.Get(), &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      // The descriptor does not block: EAGAIN means nothing is left to read, so wait again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return std::unexpected(SysError("read signalfd", n < 0 ? errno : EIO));
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      // Reading sets the counter back to 0; left standing, it would end the next call too,
      // whatever its token.
      [[maybe_unused]] ssize_t n = ::read(wake_.Get(), &count, sizeof count);
      return std::unexpected(ErrContextCanceled);
    }
  }
}

}  // namespace plimo
