/*
 * Builds the convenience forms of running a program on the one virtual Run, so a fake runner
 * serves them too.
 */
#include "runtime/commands.h"

namespace plimo {

std::expected<CommandResult, Error> CommandRunner::Run(const Command& cmd) {
  CommandResult output;
  // Output printed before a failure is dropped here.
  if (Error err = Run(cmd, output)) return std::unexpected(err);
  return output;
}

CommandRunner& SystemCommands() {
  static SystemCommandRunner runner;
  return runner;
}

Error RunToEnd(CommandRunner& runner, std::vector<std::string> argv, Output output) {
  std::expected<CommandResult, Error> r =
      runner.Run({.argv = std::move(argv), .out = output, .err = output});
  return r ? Error{} : r.error();
}

}  // namespace plimo
