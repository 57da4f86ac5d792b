#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace plimo {

/// What happens to one of a child's output streams. Merge, for standard error only, sends it
/// wherever standard output goes, so a captured text holds both in the order written.
enum class Output { Inherit, Capture, Discard, Merge };

/// A short outside program run to completion.
struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up through PATH unless it holds a "/"
  /// The whole environment of the program; the daemon's own when empty.
  std::vector<std::string> env;
  std::optional<std::string> input;  // written to standard input, then closed; else /dev/null
  Output out = Output::Capture;
  Output err = Output::Capture;
  bool newSession = false;  // start as leader of a new session and process group
  /// A captured stream that grows past this many bytes ends the run: the program is killed
  /// (with its process group, when it leads one), and the run fails.
  size_t outputLimit = size_t{1} << 20;
  /// A run that has not ended this long after its start is ended the same way and fails;
  /// zero waits as long as the program runs.
  std::chrono::milliseconds deadline{0};
};

struct CommandResult {
  std::string out;  // captured standard output
  std::string err;  // captured standard error
};

/// Runs the command without a shell and waits for it. A failed start, a non-zero exit status
/// ("exit status N"), death by a signal ("signal: NAME"), output past the command's limit
/// ("more than N bytes of output") and a run past its deadline ("no end within N ms") are
/// errors.
[[nodiscard]] std::expected<CommandResult, Error> RunCommand(const Command& cmd);

/// RunCommand for callers that also want the output of a failed run: `output` holds what was
/// captured up to the command's end, whatever the returned outcome.
[[nodiscard]] Error RunCommandWithOutput(const Command& cmd, CommandResult& output);

/// Runs `argv` to completion with our environment, both output streams going to `output`;
/// only the outcome is kept.
[[nodiscard]] Error RunToEnd(std::vector<std::string> argv, Output output);

/// Control groups a child is placed in before its program runs.
struct Placement {
  int cgroupFd = -1;  // a group of the unified hierarchy, open: the child is born in it
  /// cgroup.procs files of v1 groups, open for writing: the child writes itself to each
  /// between its birth and the exec of its program.
  std::vector<int> joinProcs;
};

/// How a child is spawned without waiting for it.
struct SpawnOptions {
  std::string path;               // the program file, taken as is (no PATH search when it has "/")
  std::vector<std::string> argv;  // the argument vector, argv[0] included
  std::vector<std::string> env;   // the daemon's own environment when empty
  bool newSession = false;       // start as leader of a new session and process group
  int stdinFd = -1;              // -1: inherit
  int stdoutFd = -1;
  int stderrFd = -1;
  /// With a placement the child also starts at the default OOM score, not the daemon's; the
  /// path must then hold a "/".
  std::optional<Placement> placement;
  std::vector<int> passFds;  // handed on as descriptors 3, 4, ... in this order; no placement
};

/// Starts a child with a clean signal mask, default dispositions and no descriptor but its
/// standard streams and `passFds`. Returns its id.
[[nodiscard]] std::expected<pid_t, Error> Spawn(const SpawnOptions& opts);

/// Waits for the child and turns its status into an error as RunCommand does.
[[nodiscard]] Error WaitChild(pid_t pid);

/// Tells that a child from Spawn has been reaped by a waiter other than WaitChild, which tells
/// it itself. Until then ReapAdopted leaves the child to that waiter.
void ChildReaped(pid_t pid);

/// Whether `pid` is a child from Spawn that its waiter has not reaped yet: any other child of
/// this process was adopted (or forked by a library).
bool IsSpawnedChild(pid_t pid);

/// Held around a library call that may fork children of its own and wait for them (PAM):
/// ReapAdopted leaves every child alone while one is held, and runs when the last one ends.
class ForkHold {
 public:
  ForkHold();
  ~ForkHold();
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;
};

/// Reaps the ended children of this process that none of its waiters expects: programs that
/// left a session's tree (they daemonized, or their parent ended) and were adopted by this
/// process as their subreaper. A child from Spawn is its waiter's until it is reaped; while a
/// Spawn or a ForkHold runs nothing is reaped, and the reaping follows when the last ends.
void ReapAdopted();

/// The text of a wait status: none for exit 0, "exit status N", "signal: NAME".
[[nodiscard]] Error StatusError(int waitStatus);

/// The daemon's own environment as a list of NAME=value strings.
std::vector<std::string> CurrentEnvironment();

}  // namespace plimo
