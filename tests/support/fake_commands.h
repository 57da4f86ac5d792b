#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/commands.h"

namespace plimo::testing {

/// The tests' CommandRunner. Short commands are recorded, each also as an info record
/// "ran: <argv>" so its place among the code's records shows, and answered by `OnRun` (by
/// default: success with no output) without running anything. Session programs (Start) are
/// recorded and started for real unless `OnStart` says otherwise.
class FakeCommands final : public CommandRunner {
 public:
  using RunFn = std::function<std::expected<CommandResult, Error>(const Command&)>;
  using StartFn = std::function<std::expected<pid_t, Error>(const SpawnOptions&)>;

  std::expected<CommandResult, Error> Run(const Command& cmd) override;
  std::expected<pid_t, Error> Start(const SpawnOptions& opts) override;

  /// Answers every later short command with `fn`.
  void OnRun(RunFn fn);
  /// Every later short command fails with `err` (none: succeeds).
  void FailWith(const Error& err);
  /// Answers every later Start with `fn`.
  void OnStart(StartFn fn);

  /// The short commands run so far, in order.
  std::vector<Command> Commands() const;
  /// Their argument vectors.
  std::vector<std::vector<std::string>> Calls() const;
  /// The argument vectors as single lines, words joined by blanks.
  std::vector<std::string> Lines() const;
  /// The session programs started so far, in order.
  std::vector<SpawnOptions> Started() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Command> commands_;
  std::vector<SpawnOptions> started_;
  RunFn onRun_;
  StartFn onStart_;
};

}  // namespace plimo::testing
