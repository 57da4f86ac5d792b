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
  /// Answers a short command: fills the output, returns the run's outcome.
  using RunFn = std::function<Error(const Command&, CommandResult&)>;
  using StartFn = std::function<std::expected<pid_t, Error>(const SpawnOptions&)>;

  using CommandRunner::Run;
  Error Run(const Command& cmd, CommandResult& output) override;
  std::expected<pid_t, Error> Start(const SpawnOptions& opts) override;

  /// Answers every later short command with `fn`.
  void OnRun(RunFn fn);
  /// Every later short command fails with `err` (none: succeeds).
  void FailWith(const Error& err);
  /// Every later short command whose program is `program` prints `out` and ends with `err`;
  /// the others get the answer they got before.
  void Answer(std::string program, std::string out, Error err = {});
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
