#include "services/launcherservice/teardown.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "services/procmanagement/procmanagement.h"
#include "services/utils/account.h"

namespace plimo::services {
namespace {

// How a failure of a named process is reported.
enum class Failure { Wrapped, Message };

struct NamedProcess {
  const char* name;
  const char* before;
  Failure failure;
  const Error* sentinel;  // Wrapped: the error it is wrapped in
  const char* message;    // Message: the record's message
  const char* status;
};

// The processes that go first, in this order.
const std::array<NamedProcess, 5> kNamed = {{
    {"plimo-server", "------Start term plimo------", Failure::Wrapped,
     &gatewayerrors::ErrTerminatePlimoServer, nullptr, "Plimo process deletion status"},
    {"fly-wm", "desktop termination", Failure::Message, nullptr,
     "error on fly-wm process termination", "fly-wm process deletion status"},
    {"Xorg", "------Start term Xorg------", Failure::Wrapped, &gatewayerrors::ErrTerminateXServer,
     nullptr, "Xorg process deletion status"},
    {"xvfb-run", "xvfb-run termination", Failure::Wrapped, &gatewayerrors::ErrTerminateXServer,
     nullptr, "XVFB process deletion status"},
    {"mediapipe_serve", "mediapipe_serve termination", Failure::Message, nullptr,
     "error on mediapipe_serve process termination", "mediapipe_serve process deletion status"},
}};

// The wait for a killed group to be empty: SIGKILL leaves nothing to wait for but the kernel.
constexpr std::chrono::milliseconds kGroupEndLimit{5000};

}  // namespace

void Teardown::endSessionGroup() {
  const SessionGroups* groups = session_.groups();
  if (!groups) return;
  const auto& log = logger::Get();
  // Earlier sessions' groups whose end failed (their cost is not logged: it was not final).
  for (std::shared_ptr<SessionGroup>& unended : session_.takeUnended()) {
    if (!groups->End(*unended, kGroupEndLimit)) session_.keepUnended(std::move(unended));
  }
  std::shared_ptr<SessionGroup> group = session_.takeSessionGroup();
  if (!group) return;
  const SessionCost cost = groups->Cost(*group);
  std::expected<size_t, Error> killed = groups->End(*group, kGroupEndLimit);
  if (!killed) {
    log.Error()
        .Err(killed.error())
        .Str("cgroup", group->Paths().front())
        .Msg("the session's control group is not ended");
    // Tried again by the next teardown; the next session gets a group of its own.
    session_.keepUnended(std::move(group));
    return;
  }
  if (*killed > 0) {
    log.Debug().Int("processes", static_cast<int64_t>(*killed)).Msg("session group killed");
  }
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - group->started());
  logger::Record record = log.Info();
  record.Str("user", group->user())
      .Str("kind", group->kind())
      .Json("duration_s", static_cast<double>(duration.count()) / 1000.0);
  if (cost.cpuUsec) record.Json("cpu_s", static_cast<double>(*cost.cpuUsec) / 1e6);
  if (cost.memoryPeak) record.Json("memory_peak_bytes", *cost.memoryPeak);
  if (cost.tasksPeak) record.Json("tasks_peak", *cost.tasksPeak);
  record.Msg("session cost");
}

Teardown::Teardown(ProcessRegistry& registry, SessionState& session, CommandRunner& commands,
                   SocketListener& listener)
    : registry_(registry), session_(session), commands_(commands), listener_(listener) {}

Error Teardown::TerminateAllProcesses() {
  // First: an X watcher that wakes while its server is being ended must not tear down again,
  // and a keep-alive record must never lead a later request into whatever runs next.
  const uint64_t ended = session_.endSession();
  // The registry stays locked throughout: a registration that falls due meanwhile waits.
  Error err = registry_.WithLocked([this](ProcessRegistry::Entries& processes) {
    Error terminated = terminateAllLocked(processes);
    // Also after a failure above: whatever the steps before missed ends here.
    endSessionGroup();
    return terminated;
  });
  registry_.Touch();  // the record forgets the group
  // A process of the user that outlived its SIGTERM (or a user service) would otherwise report
  // USER_CONNECTED whenever it likes, and every later request would be refused.
  listener_.AllowNoPeer(ended);
  return err;
}

Error Teardown::terminateAllLocked(ProcessRegistry::Entries& processes) {
  const auto& log = logger::Get();
  if (processes.empty()) {
    log.Debug().Msg("proc list is empty");
    return Error{};
  }
  log.Debug().Json("processes", ProcessRegistry::Ids(processes)).Msg("Processes ids");
  // Registrations still pending name programs of the session that ends here (the user's own
  // die with it below): written later, they would put dead or reused ids into the next
  // session's registry, whose teardown would then signal them.
  registry_.ForgetPending();

  for (const NamedProcess& row : kNamed) {
    auto it = processes.find(row.name);
    if (it == processes.end()) continue;
    log.Debug().Msg(row.before);
    std::expected<bool, Error> terminated = terminateProcess(it->second.pid, it->second.process);
    if (!terminated) {
      if (row.failure == Failure::Wrapped) {
        log.Error().Err(Wrap(*row.sentinel, terminated.error())).Send();
      } else {
        log.Error().Err(terminated.error()).Msg(row.message);
      }
    }
    log.Debug().Json("status", terminated.value_or(false)).Msg(row.status);
    processes.erase(it);
  }

  const std::string usrChan = session_.usrChan();
  if (Error refused = refuseKillAll(usrChan)) {
    log.Error()
        .Err(refused)
        .Str("user", usrChan)
        .Msg("refusing to kill all processes of the session user");
  } else if (auto r = commands_.Run({.argv = {"pkill", "-u", usrChan},
                                     .out = Output::Discard,
                                     .err = Output::Discard});
             !r) {
    log.Error().Err(r.error()).Msg("failed to kill all user proccess");
  }
  if (auto r = commands_.Run({.argv = {"loginctl", "enable-linger", usrChan},
                              .out = Output::Discard,
                              .err = Output::Discard});
      !r) {
    log.Error().Err(r.error()).Msg("failed to restor linger");
  }

  std::vector<std::pair<std::string, ProcessRegistry::Entry>> remaining(processes.begin(),
                                                                        processes.end());
  for (const auto& [name, entry] : remaining) {
    const int64_t pid = entry.pid;
    log.Debug().Msgf("deleting proc {}", name);
    if (pid <= 0) {
      log.Debug().Msgf("process {} is not found in the local process list", name);
      processes.erase(name);
      continue;
    }
    std::expected<bool, Error> terminated = terminateProcess(pid, entry.process);
    if (!terminated && !Is(terminated.error(), ErrPermission)) {
      const Error& err = terminated.error();
      log.Error().Err(err).Msgf("error on {} {} process termination", name, name);
      return Wrapf(err, "error on {} process termination: {}", name, err);
    }
    log.Debug().Json("status", terminated.value_or(false)).Msgf("{} process deletion status", name);
    processes.erase(name);
  }

  log.Debug().Json("process", ProcessRegistry::Ids(processes)).Msg("Check processes");
  log.Debug().Msg("All processes have been terminated");
  return Error{};
}

Error Teardown::TerminateProcess(const std::string& name) {
  const auto& log = logger::Get();
  std::optional<ProcessRegistry::Entry> registered = registry_.FindEntry(name);
  if (registered && registered->pid <= 0) {
    // Not found when it was registered (it had ended at once): nothing to end by that entry.
    registry_.Erase(name);
    registered.reset();
  }

  if (registered) {
    log.Debug().Msgf("{} termination", name);
    std::expected<bool, Error> terminated = terminateProcess(registered->pid, registered->process);
    if (!terminated) {
      log.Error()
          .Err(terminated.error())
          .Msgf("[PROC MANAGEMENT]:> error on {} process termination", name);
      return terminated.error();
    }
    if (!*terminated) {
      log.Debug().Msgf("process {} is not terminated", name);
      return {};
    }
    log.Debug().Msgf("[PROC MANAGEMENT]:> process {} is terminated", name);
    registry_.Erase(name);
    return {};
  }

  log.Debug().Msgf("the process {} is not found in the local process list", name);
  // Only the session user's: the names it is asked for (the streaming and media pipe servers)
  // run as that user, and another account's process of the same name is not the session's.
  const std::optional<Account> user = session_.user();
  const uid_t owner = user ? parseAccountId(user->Uid).value_or(kNoOwner) : kNoOwner;
  std::expected<int64_t, Error> found = owner == kNoOwner ? 0 : findProcess(name, owner);
  if (!found) {
    log.Error()
        .Err(found.error())
        .Msgf("could not find the process {} in the list of all processes", name);
    return found.error();
  }
  if (*found == 0) {
    log.Debug().Msgf("could not find the process {} in the list of all processes", name);
    return {};
  }
  std::expected<bool, Error> terminated = terminateProcess(*found);
  if (!terminated)
    log.Error().Err(terminated.error()).Msgf("error on {} process termination", name);
  log.Debug().Json("status", terminated.value_or(false)).Msgf("{} process deletion status", name);
  if (!terminated.value_or(false)) log.Debug().Msgf("process {} is not terminated", name);
  return {};
}

}  // namespace plimo::services
