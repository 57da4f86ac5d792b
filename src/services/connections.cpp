/*
 * Ends the programs of a session and reacts to the connection states that arrive on a queue. The
 * teardown works through the process registry while it is locked: named programs go first in a
 * fixed order, then pkill sweeps the session user's processes, and last come the entries that are
 * left. CheckUserConn calls it when a user disconnects and the session does not count as active;
 * for an active session it ends the streaming programs alone. refuseKillAll guards the pkill,
 * because the user name reaches that command as an argument.
 */
#include "services/connections.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "services/account.h"
#include "services/launcherservice.h"
#include "services/procmanagement.h"

namespace plimo::services {
namespace {

using models::Status;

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

// The uid pkill gives a -u argument: the account of that name, else a number.
std::optional<uid_t> uidOfUser(const std::string& user) {
  if (uid_t uid = accountUid(user); uid != kNoOwner) return uid;
  if (!std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The string is all digits and not empty, as refuseKillAll turned the empty name away, so stoull
  // cannot throw; 18 digits stay within 64 bits. The cast keeps the low 32 bits: 4294967296
  // becomes 0 and is refused as the superuser.
  return static_cast<uid_t>(std::stoull(user.substr(0, 18)));
}

}  // namespace

Error refuseKillAll(const std::string& user) {
  if (user.empty()) return New("no session user");
  // pkill splits a -u argument at commas, so root could stand behind another name in the list.
  if (user.find(',') != std::string::npos) return Errorf("\"{}\" is a list of users", user);
  std::optional<uid_t> uid = uidOfUser(user);
  // A name that is neither an account nor a number has no uid here and is not refused.
  if (uid && *uid == 0) return Errorf("\"{}\" is the superuser", user);
  return {};
}

Error LaunchService::TerminateAllProcesses() {
  // The registry stays locked throughout: a registration that falls due meanwhile waits.
  return registry_.WithLocked([this](ProcessRegistry::Map& processes) {
    return terminateAllLocked(processes);
  });
}

Error LaunchService::terminateAllLocked(ProcessRegistry::Map& processes) {
  const auto& log = logger::Get();
  // An empty registry skips the pkill and the linger call as well.
  if (processes.empty()) {
    log.Debug().Msg("proc list is empty");
    return Error{};
  }
  log.Debug().Json("processes", processes).Msg("Processes ids");
  // Registrations still pending name programs of the session that ends here (the user's own
  // die with it below): written later, they would put dead or reused ids into the next
  // session's registry, whose teardown would then signal them.
  registry_.ForgetPending();

  // A failure in this loop is logged and the row is erased all the same, so the teardown goes on
  // to pkill and the loop at the end does not try that process again.
  for (const NamedProcess& row : kNamed) {
    auto it = processes.find(row.name);
    if (it == processes.end()) continue;
    log.Debug().Msg(row.before);
    std::expected<bool, Error> terminated = terminateProcess(it->second);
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
  // A refusal skips pkill alone; the linger call and the remaining entries still follow.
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

  // Iterates over a copy, because the entries are erased from the map inside the loop.
  std::vector<std::pair<std::string, int64_t>> remaining(processes.begin(), processes.end());
  for (const auto& [name, pid] : remaining) {
    log.Debug().Msgf("deleting proc {}", name);
    // kill() takes 0 and negative numbers as process groups, so an entry without a real id is
    // dropped instead of being ended.
    if (pid <= 0) {
      log.Debug().Msgf("process {} is not found in the local process list", name);
      processes.erase(name);
      continue;
    }
    std::expected<bool, Error> terminated = terminateProcess(pid);
    // ErrPermission counts as done and the entry is dropped. Another error ends the teardown here,
    // with this entry and the later ones still registered.
    if (!terminated && !Is(terminated.error(), ErrPermission)) {
      const Error& err = terminated.error();
      log.Error().Err(err).Msgf("error on {} {} process termination", name, name);
      return Wrapf(err, "error on {} process termination: {}", name, err);
    }
    log.Debug().Json("status", terminated.value_or(false)).Msgf("{} process deletion status", name);
    processes.erase(name);
  }

  log.Debug().Json("process", processes).Msg("Check processes");
  log.Debug().Msg("All processes have been terminated");
  return Error{};
}

Error LaunchService::CheckUserConn(std::stop_token ctx) {
  const auto& log = logger::Get();
  for (;;) {
    // An empty result is the stop request and ends the loop without an error.
    std::optional<Status> status = sListener_->connQueue.Receive(ctx);
    if (!status) {
      log.Debug().Msg("conn checker stoped: ctx Done");
      return {};
    }
    if (*status == Status::UserConnected) {
      session_.setConnStatus(*status);
      continue;
    }
    if (*status != Status::UserDisconnected) continue;

    session_.setConnStatus(*status);
    if (session_.IsSessionActive(session_.usrChan())) {
      // The desktop stays for the next connection; only the streaming side goes.
      for (const char* name : {"plimo-server", "mediapipe_serve"}) {
        if (Error err = TerminateProcess(name)) {
          log.Error().Err(err).Msg("error on process termination");
          return err;
        }
        // Erased so that a later teardown does not signal an id that has ended.
        registry_.Erase(name);
      }
      continue;
    }
    if (Error err = TerminateAllProcesses()) {
      log.Error().Err(err).Msg("terminate all processes failed");
      return err;
    }
    log.Info().Msg("session is closed");
  }
}

}  // namespace plimo::services
