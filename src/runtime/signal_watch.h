#pragma once

#include <expected>
#include <initializer_list>
#include <stop_token>

#include "runtime/error.h"
#include "runtime/unique_fd.h"

namespace plimo {

/// Signals taken from their default action and read through a signalfd, so that a thread
/// waits for them in one blocking wait, together with its context's end.
///
/// The signals stay blocked for good: one that comes while nobody waits stays pending, and
/// once the owner stops calling Next, later ones are swallowed. Next is called from one thread.
class SignalWatch {
 public:
  /// Blocks `signals` in the calling thread, and so in every thread it starts afterwards:
  /// call it before the threads that must not take them start. On failure nothing is blocked.
  [[nodiscard]] static std::expected<SignalWatch, Error> Open(std::initializer_list<int> signals);

  /// The next watched signal, waiting without a time limit; ErrContextCanceled once `stop` is
  /// requested first, a system error when the wait itself fails.
  [[nodiscard]] std::expected<int, Error> Next(std::stop_token stop);

 private:
  SignalWatch(UniqueFd signals, UniqueFd wake);

  UniqueFd signals_;  // signalfd of the watched set
  UniqueFd wake_;     // eventfd written when the waiter's context stops
};

}  // namespace plimo
