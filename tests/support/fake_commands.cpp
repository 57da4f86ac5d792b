/*
 * Records each command and program start under one mutex, then hands it to the handler installed
 * for its kind. Without a handler a short command succeeds with no output, while a start really
 * spawns the program.
 */
#include "support/fake_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logger/logger.h"

namespace plimo::testing {

Error FakeCommands::Run(const Command& cmd, CommandResult& output) {
  output = {};
  RunFn fn;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(cmd);
    // Copied so the handler runs with the mutex free; it may then call Commands or OnRun without a
    // deadlock.
    fn = onRun_;
  }
  logger::Get().Info().Msg(fmt::format("ran: {}", fmt::join(cmd.argv, " ")));
  if (fn) return fn(cmd, output);
  return {};
}

std::expected<pid_t, Error> FakeCommands::Start(const SpawnOptions& opts) {
  StartFn fn;
  {
    std::lock_guard lock(mutex_);
    started_.push_back(opts);
    fn = onStart_;
  }
  if (fn) return fn(opts);
  return Spawn(opts);
}

void FakeCommands::OnRun(RunFn fn) {
  std::lock_guard lock(mutex_);
  onRun_ = std::move(fn);
}

void FakeCommands::FailWith(const Error& err) {
  // No error also drops handlers set earlier through OnRun or Answer.
  if (!err) return OnRun({});
  OnRun([err](const Command&, CommandResult&) { return err; });
}

void FakeCommands::Answer(std::string program, std::string out, Error err) {
  RunFn before;
  {
    std::lock_guard lock(mutex_);
    before = onRun_;
  }
  // Each call wraps the previous handler. After Answer("a", "1") and Answer("b", "2"), running "a"
  // misses the outer handler, falls to the inner one and prints "1".
  OnRun([program = std::move(program), out = std::move(out), err = std::move(err),
         before = std::move(before)](const Command& cmd, CommandResult& output) -> Error {
    if (cmd.argv.empty() || cmd.argv[0] != program) {
      return before ? before(cmd, output) : Error{};
    }
    output.out = out;
    return err;
  });
}

void FakeCommands::OnStart(StartFn fn) {
  std::lock_guard lock(mutex_);
  onStart_ = std::move(fn);
}

std::vector<Command> FakeCommands::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::vector<std::string>> FakeCommands::Calls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<std::string>> calls;
  calls.reserve(commands_.size());
  for (const Command& c : commands_) calls.push_back(c.argv);
  return calls;
}

std::vector<std::string> FakeCommands::Lines() const {
  std::vector<std::string> lines;
  // Calls takes the lock, so this method must not hold it.
  for (const auto& argv : Calls()) lines.push_back(fmt::format("{}", fmt::join(argv, " ")));
  return lines;
}

std::vector<SpawnOptions> FakeCommands::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

}  // namespace plimo::testing
