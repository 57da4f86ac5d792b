#pragma once

#include <exception>
#include <string_view>
#include <type_traits>

#include "runtime/error.h"

namespace plimo {

/// Where a thread's guard reports what escaped the thread's work: set once at start-up (the
/// service logger sets its own before any thread starts); stderr until then.
using ThreadFailureSink = void (*)(std::string_view thread, const Error& failure);
void SetThreadFailureSink(ThreadFailureSink sink);

/// Reports `failure` of the work of `thread` through the sink once and returns it.
Error ReportThreadFailure(std::string_view thread, Error failure);

/// The outermost frame of the work of every thread the daemon starts: runs `fn`; whatever it
/// throws (anything at all) is reported once and returned as an error, never let out of the
/// thread. The error of `fn`, when it returns one, is returned as it is.
template <typename Fn>
Error RunGuarded(std::string_view thread, Fn&& fn) noexcept {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<Fn>, Error>) {
      return fn();
    } else {
      fn();
      return {};
    }
  } catch (const std::exception& e) {
    return ReportThreadFailure(thread, Errorf("{} failed: {}", thread, e.what()));
  } catch (...) {
    return ReportThreadFailure(thread, Errorf("{} failed: unknown exception", thread));
  }
}

}  // namespace plimo
