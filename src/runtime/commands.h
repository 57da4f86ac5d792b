#pragma once

#include <sys/types.h>

#include <expected>

#include "runtime/error.h"
#include "runtime/process.h"

namespace plimo {

/// The one way the daemon runs outside programs: short commands it waits for, and session
/// programs it only starts. Code that runs programs is given one of these; tests give a fake.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  /// Runs a short program to completion, as RunCommandWithOutput does: `output` holds what it
  /// printed also when the run failed.
  [[nodiscard]] virtual Error Run(const Command& cmd, CommandResult& output) = 0;

  /// The same for callers that want the output only of a successful run.
  [[nodiscard]] std::expected<CommandResult, Error> Run(const Command& cmd);

  /// Starts a program without waiting for it, as Spawn does; gives its id.
  [[nodiscard]] virtual std::expected<pid_t, Error> Start(const SpawnOptions& opts) = 0;
};

/// Runs the real programs.
class SystemCommandRunner final : public CommandRunner {
 public:
  using CommandRunner::Run;
  Error Run(const Command& cmd, CommandResult& output) override {
    return RunCommandWithOutput(cmd, output);
  }
  std::expected<pid_t, Error> Start(const SpawnOptions& opts) override { return Spawn(opts); }
};

/// The process-wide runner of the real programs.
CommandRunner& SystemCommands();

/// Runs `argv` to completion through `runner` with our environment, both output streams going
/// to `output`; only the outcome is kept.
[[nodiscard]] Error RunToEnd(CommandRunner& runner, std::vector<std::string> argv, Output output);

}  // namespace plimo
