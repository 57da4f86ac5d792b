#include "support/fake_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.h"

namespace plimo::testing {

services::CommandRunner FakeCommands::Runner() {
  return [this](const Command& cmd) -> std::expected<CommandResult, Error> {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(cmd.argv);
    }
    logger::Get().Info().Msg(fmt::format("ran: {}", fmt::join(cmd.argv, " ")));
    return CommandResult{};
  };
}

std::vector<std::vector<std::string>> FakeCommands::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace plimo::testing
