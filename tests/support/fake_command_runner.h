#pragma once

#include <mutex>
#include <vector>

#include "runtime/error.h"
#include "runtime/process.h"

namespace plimo::testing {

/// Stands in for the launch service's command factory: records every command it is given and
/// answers each with `result`, without running anything.
class FakeCommandRunner {
 public:
  /// Every run fails with `err` from now on (none: every run succeeds).
  void FailWith(Error err) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(err);
  }

  /// The callable to store in LaunchService::execCommand; it refers to this object.
  auto Runner() {
    return [this](const Command& cmd) -> std::expected<CommandResult, Error> {
      std::lock_guard lock(mutex_);
      commands_.push_back(cmd);
      if (fail_) return std::unexpected(fail_);
      return CommandResult{};
    };
  }

  /// The commands run so far, in order.
  std::vector<Command> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  Error fail_;
};

}  // namespace plimo::testing
