#include "services/launcherservice/launch_service.h"

#include <security/pam_appl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/task_group.h"
#include "server/gatewayerrors/errors.h"
#include "services/launcherservice/connections.h"
#include "services/launcherservice/x_files.h"
#include "services/launcherservice/xwatcher.h"
#include "services/utils/mediapipe.h"
#include "services/utils/userenv.h"
#include "services/utils/window_fit.h"
#include "utils/xorgconfig/monitors.h"

namespace plimo::services {
namespace {

// The second of the start and the 400 ms pause that the fast start replaces.
constexpr std::chrono::milliseconds kXvfbReadyLimit{1400};

// How long a step that the session record must have reached the disk for waits for it.
constexpr std::chrono::seconds kRecordSyncLimit{5};

// What the record writer keeps between two writes: the last record written, and the start time
// read for each program with the hold it was read through.
struct RecordWriter {
  struct Known {
    ProcessHandle process;  // keeps its pidfd, so an equal descriptor is this very process
    uint64_t start = 0;
  };
  std::optional<SessionRecord> written;
  std::map<std::string, Known> starts;
};

// Writes the session's record: its user, the keep-alive flag, the remote user's status and the
// registered programs that still run, with their start times, unless it is the last record
// written. Called on the event loop after changes of the registry (and of the status); most
// leave the record as it was. A program's start time is read once, while it stays registered.
void recordSession(const std::string& path, const SessionState& session,
                   const ProcessRegistry::Entries& entries, RecordWriter& writer) {
  SessionRecord record{.user = session.usrChan()};
  const std::optional<Account> user = session.user();
  if (user && user->Username == record.user) {
    record.uid = parseAccountId(user->Uid).value_or(kNoOwner);
  }
  record.keepAlive = session.IsSessionActive(record.user);
  record.connStatus = session.ConnStatus();
  std::map<std::string, RecordWriter::Known> starts;
  for (const auto& [name, entry] : entries) {
    if (entry.pid <= 0 || !entry.process.Held()) continue;
    std::optional<uint64_t> start;
    if (auto known = writer.starts.find(name);
        known != writer.starts.end() && known->second.process.Fd() == entry.process.Fd()) {
      start = known->second.start;
    } else {
      start = ProcessStartTime(static_cast<pid_t>(entry.pid));
    }
    // Still held after the reading: the time read is its own.
    if (!start || entry.process.Signal(0) != 0) continue;
    record.programs.push_back({.name = name, .pid = entry.pid, .start = *start});
    starts[name] = {.process = entry.process, .start = *start};
  }
  writer.starts = std::move(starts);
  record.groups = session.sessionGroupPaths();
  if (writer.written == record) return;
  if (Error err = SaveSessionRecord(path, record)) {
    logger::Get().Error().Err(err).Msg("the session record is not written");
    writer.written.reset();  // the next change tries again
    return;
  }
  writer.written = std::move(record);
}

// Waits until the record holds what the registry and the session say now.
void syncRecord(ProcessRegistry& registry) {
  registry.Touch();
  if (!registry.SyncChanges(std::chrono::steady_clock::now() + kRecordSyncLimit)) {
    logger::Get().Error().Msg("the session record is not written in time");
  }
}

// Records the session's user and keep-alive flag when a start ends, however it ends, before
// its answer: a daemon killed after it must still find the session.
class RecordOnExit {
 public:
  explicit RecordOnExit(ProcessRegistry& registry) : registry_(registry) {}
  ~RecordOnExit() { syncRecord(registry_); }
  RecordOnExit(const RecordOnExit&) = delete;
  RecordOnExit& operator=(const RecordOnExit&) = delete;

 private:
  ProcessRegistry& registry_;
};

}  // namespace

LaunchService::LaunchService(std::shared_ptr<const config::Config> config, CommandRunner& commands,
                             std::shared_ptr<SocketListener> listener, SessionState& session,
                             ProcessRegistry& registry, ProgramStarter& starter,
                             XDisplayFiles displayFiles, std::string recordPath)
    : cfg_(std::move(config)),
      recordPath_(std::move(recordPath)),
      displayFiles_(std::move(displayFiles)),
      commands_(commands),
      sListener_(std::move(listener)),
      session_(session),
      registry_(registry),
      starter_(starter),
      teardown_(registry, session, commands, *sListener_) {
  if (recordPath_.empty()) return;
  // The session state outlives the registry's timers, and so this function's every call.
  registry_.OnChange([path = recordPath_, &session,
                      writer = RecordWriter()](const ProcessRegistry::Entries& entries) mutable {
    recordSession(path, session, entries, writer);
  });
}

void LaunchService::TakeOverRecordedSession() {
  if (recordPath_.empty()) return;
  const auto& log = logger::Get();
  std::expected<std::optional<SessionRecord>, Error> loaded = LoadSessionRecord(recordPath_);
  if (!loaded) {
    log.Error().Err(loaded.error()).Msg("the session record of an earlier run is not read");
    return;
  }
  if (!*loaded) return;
  const SessionRecord& record = **loaded;

  std::vector<std::pair<std::string, ProcessHandle>> running;
  for (const SessionRecord::Program& p : record.programs) {
    if (p.pid <= 0 || p.pid > INT32_MAX) continue;
    ProcessHandle held = ProcessHandle::OfStarted(static_cast<pid_t>(p.pid), p.start);
    if (held.Held() && held.Signal(0) == 0) running.emplace_back(p.name, std::move(held));
  }
  // What the earlier run's session left in its group is ended by the next start's teardown;
  // the first group named is the session's, any other one an earlier session's left unended.
  std::vector<std::pair<std::string, std::vector<std::string>>> byName;
  for (const std::string& path : record.groups) {
    const std::string name = std::filesystem::path(path).filename().string();
    auto it = std::ranges::find(byName, name, &decltype(byName)::value_type::first);
    if (it == byName.end()) it = byName.insert(byName.end(), {name, {}});
    it->second.push_back(path);
  }
  for (const auto& [name, paths] : byName) {
    if (session_.groups() == nullptr) break;
    std::expected<std::unique_ptr<SessionGroup>, Error> group =
        session_.groups()->Adopt(paths, record.user);
    if (!group) {
      log.Error().Err(group.error()).Msg("the recorded control group is not taken over");
    } else if (name == byName.front().first) {
      session_.adoptSessionGroup(std::move(*group));
    } else {
      session_.keepUnended(std::move(*group));
    }
  }
  if (running.empty()) {
    syncRecord(registry_);  // removes the record, or keeps only the group
    return;
  }
  // The user's other processes are ended with the session only while the name is still the
  // account it was: one made anew under that name is somebody else.
  const uint64_t serial = session_.beginSession();
  std::expected<Account, Error> account = LookupAccount(record.user);
  if (account && parseAccountId(account->Uid).value_or(kNoOwner) == record.uid) {
    session_.setUser(*account);
    session_.setUsrChan(record.user);
    if (record.keepAlive) session_.setKeepAlive(record.user, true);
    sListener_->AllowPeer(record.uid, serial);
    // A connected user keeps the host until the disconnect that their streaming server, still
    // running, reports to us now.
    const bool reporter = std::ranges::any_of(
        running, [](const auto& program) { return program.first == "plimo-server"; });
    if (record.connStatus == static_cast<int32_t>(models::Status::UserConnected) && reporter) {
      session_.setConnStatus(models::Status::UserConnected);
    }
  } else {
    log.Warn().Str("user", record.user).Msg("the account of the recorded session has changed");
    sListener_->AllowPeer(SocketListener::kNoPeer, serial);
  }
  for (const auto& [name, held] : running) registry_.Set(name, held);
  syncRecord(registry_);
  log.Info()
      .Str("user", record.user)
      .Json("processes", registry_.Snapshot())
      .Msg("taken over the session of an earlier run");
  // An application session still ends with its application.
  if (std::optional<ProcessRegistry::Entry> xvfb = registry_.FindEntry("xvfb-run")) {
    tasks_.Go([this, xvfb = xvfb->process, serial](std::stop_token stop) {
      checkXserverActive(stop, xvfb, session_, teardown_, serial);
    });
  }
}

Error LaunchService::nextStep() const {
  constexpr std::chrono::milliseconds kStepPause{400};
  if (!cfg_->FastStart) SleepFor(stopping_.get_token(), kStepPause);
  return stoppingError();
}

Error LaunchService::stoppingError() const {
  if (!stopping_.stop_requested()) return {};
  logger::Get().Error().Err(gatewayerrors::ErrLauncherStopping).Msg("session start abandoned");
  return gatewayerrors::ErrLauncherStopping;
}

void LaunchService::Stop() { stopping_.request_stop(); }

Error LaunchService::EndSession() {
  Stop();
  // Waits for a start in progress, which ends at its next step.
  auto sessionLock = session_.lockSession();
  tasks_.StopAll();
  // A teardown drops registrations still pending; a program started just now would then
  // outlive the daemon. They are written within the registration delay.
  static_cast<void>(registry_.WaitPending(std::chrono::steady_clock::now() +
                                          ProcessRegistry::kRegisterDelay +
                                          std::chrono::seconds(1)));
  Error err = teardown_.TerminateAllProcesses();
  // The record of what has ended goes before the daemon does.
  if (!recordPath_.empty()) syncRecord(registry_);
  return err;
}

bool LaunchService::keptDesktopRuns(const std::string& userName) const {
  if (!session_.IsSessionActive(userName)) return false;
  // A kept desktop whose X server has gone is no session to go back to.
  std::optional<ProcessRegistry::Entry> xorg = registry_.FindEntry("Xorg");
  return xorg && xorg->process.Signal(0) == 0;
}

Error LaunchService::CheckUserConn(std::stop_token ctx) {
  return services::CheckUserConn(ctx, sListener_->connQueue, session_, registry_, teardown_);
}

//------------------------------------------------------------------------------------------
// Desktop and GPU sessions.
std::expected<Account, Error> LaunchService::lookupSessionUser(const models::AuthData& request) {
  std::expected<Account, Error> account = LookupAccount(request.Username);
  // One bad request must not end the daemon and orphan a running session.
  if (!account) logger::Get().Error().Err(account.error()).Msg("failed to get user info");
  return account;
}

void LaunchService::allowReports(const Account& account, uint64_t serial) {
  // Its streaming server reports before the start is over. After the previous session's
  // teardown, which lets only root report.
  sListener_->AllowPeer(accountOwner(account), serial);
}

void LaunchService::takeSessionEnv(const Account& account) {
  std::vector<std::string> env = initKavra(commands_, account, displayNumber);
  setXAuthority(env, userXAuthority(account.Username));
  session_.setCustomEnv(std::move(env));
}

void LaunchService::newSessionCookie(const Account& account, const std::string& userName) {
  if (Error err = starter_.addXAuthCookie(account, userXAuthority(userName))) {
    logger::Get().Error().Err(err).Msgf("Error setting the xauth cookie for display {}",
                                        displayNumber);
  }
}

Error LaunchService::StartDesktopSession(pam_handle_t*, const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();
  RecordOnExit record(registry_);
  if (Error err = stoppingError()) return err;
  // The previous session's X watcher and window fitting go before its teardown: the watcher
  // would otherwise take that teardown for its application's end and tear this session down.
  tasks_.StopAll();

  // The one lookup of the start: every step gets this account.
  std::expected<Account, Error> account = lookupSessionUser(request);
  if (!account) return account.error();
  session_.setUser(*account);
  enableLinger(commands_, *account);
  if (Error err = starter_.osConfiguration(*account, request)) return err;

  // Decided once: the close decision and the continuation must agree.
  const bool resume = request.KeepAlive && keptDesktopRuns(request.Username);
  if (!resume) {
    if (Error err = closePrevSession()) {
      log.Error().Err(err).Msg("close prev session failed");
      return err;
    }
  }
  // A continued desktop too: what its earlier connection still reports is not for this one.
  allowReports(*account, session_.beginSession());
  // From here on its programs run: a teardown, even of a start that fails or is stopped
  // halfway, must reach the user's other processes too.
  session_.setUsrChan(request.Username);

  if (resume) {
    if (Error err = continueSession(*account)) {
      log.Error().Err(err).Msg("failed to continue session");
      return err;
    }
  } else {
    takeSessionEnv(*account);
    newSessionCookie(*account, request.Username);
    log.Info().Msg("Starting desktop session");
    if (Error err = runDesktopSession(*account, request)) return err;
  }

  log.Debug().Json("processes", registry_.Snapshot()).Msg("started processes");
  return {};
}

Error LaunchService::closePrevSession() {
  // The teardown forgets every keep-alive record as well.
  if (Error err = teardown_.TerminateAllProcesses()) return err;
  return deleteTempFiles(displayFiles_);
}

Error LaunchService::continueSession(const Account& account) {
  if (Error err = teardown_.TerminateProcess("plimo-server")) return err;
  if (Error err = teardown_.TerminateProcess(std::string(kMediaPipeProcName))) {
    return Wrap(gatewayerrors::ErrTerminatePlimoServer, err);
  }
  if (Error err = nextStep()) return err;
  return starter_.startPlimo(account);
}

Error LaunchService::runDesktopSession(const Account& account, const models::AuthData& request) {
  const auto& log = logger::Get();
  // Also where no teardown removed stale files: the session must never join another
  // account's server.
  if (Error err = checkDisplayFree(displayFiles_)) return err;
  if (Error err = starter_.startXorg(request)) {
    log.Error().Err(err).Msg("error when start xvfb");
    return err;
  }
  if (Error err = starter_.waitXServer()) {
    log.Error().Err(err).Msg("error when waiting X server");
  }
  if (Error err = nextStep()) return err;
  if (Error err = starter_.startDesktop(account, request)) return err;
  if (Error err = nextStep()) return err;
  if (Error err = starter_.startPlimo(account)) return err;
  starter_.waitScreenDaemon();
  if (Error err = starter_.setScreenResolution(request)) log.Error().Err(err).Send();
  if (request.Orientation.size() > 1) {
    // xrandr runs as root here: it reads root's own copy of the cookie, never the user's file.
    std::vector<std::string> env = session_.customEnv();
    setXAuthority(env, starter_.serverAuthority());
    if (Error err = xorgconfig::SetVirtualMonitors(commands_, env, request)) {
      log.Error().Err(err).Msg("error when set screen resolution");
    }
  }
  if (Error err = nextStep()) return err;
  if (Error err = starter_.startPulseaudio(account)) return err;
  if (Error err = nextStep()) return err;
  session_.setKeepAlive(request.Username, request.KeepAlive);
  return {};
}

Error LaunchService::StartGPUSession(pam_handle_t* tx, const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();
  RecordOnExit record(registry_);
  if (Error err = stoppingError()) return err;
  tasks_.StopAll();  // as for the desktop
  std::expected<Account, Error> account = lookupSessionUser(request);
  if (!account) return account.error();

  session_.setTx(tx);
  if (Error err = teardown_.TerminateAllProcesses()) return err;
  const uint64_t serial = session_.beginSession();

  session_.setUser(*account);
  allowReports(*account, serial);
  session_.setUsrChan(request.Username);  // as for the desktop
  enableLinger(commands_, *account);
  if (cfg_->Distr == config::kDistrRedOs) {
    if (Error err = makeRunUserDir(*account)) {
      log.Error().Err(err).Msg("failed to create run user dir");
      return err;
    }
  }

  std::vector<std::string> env = CurrentEnvironment();
  session_.setCustomEnv(env);
  newSessionCookie(*account, request.Username);
  setXAuthority(env, userXAuthority(request.Username));
  env.push_back(fmt::format("DISPLAY=:{}", displayNumber));
  session_.setCustomEnv(std::move(env));

  log.Info().Msg("Starting desktop session with GPU");
  return runDesktopGPUSession(*account, request);
}

Error LaunchService::runDesktopGPUSession(const Account& account, const models::AuthData& request) {
  const auto& log = logger::Get();
  if (Error err = checkDisplayFree(displayFiles_)) return err;
  if (Error err = starter_.startXorgGPU(request)) return err;
  if (Error err = nextStep()) return err;
  if (Error err = starter_.startDesktop(account, request)) return err;
  if (Error err = nextStep()) return err;
  if (Error err = starter_.startGPUPlimo(account)) return err;
  starter_.waitScreenDaemon();
  if (Error err = starter_.setScreenResolution(request)) {
    log.Error().Err(err).Msg("error when set screen resolution");
  }
  return {};
}

Error LaunchService::RunMediaPipe(const std::string& userName) {
  // After the readiness wait: a start may have replaced the session meanwhile, or the daemon
  // may be stopping, and its teardown must not be followed by a program of the old session.
  auto sessionLock = session_.lockSession();
  if (Error err = stoppingError()) return err;
  const std::optional<Account> user = session_.user();
  if (session_.usrChan() != userName || !user || user->Username != userName) {
    return Wrapf(gatewayerrors::ErrFailedToRunMediaPipe, "{}: the session of {} has been replaced",
                 gatewayerrors::ErrFailedToRunMediaPipe, userName);
  }
  return starter_.RunMediaPipe(*user);
}

//------------------------------------------------------------------------------------------
// Application sessions.

Error LaunchService::StartAppSession(const models::AuthData& request) {
  const auto& log = logger::Get();
  auto sessionLock = session_.lockSession();
  RecordOnExit record(registry_);
  if (Error err = stoppingError()) return err;
  tasks_.StopAll();  // as for the desktop
  std::expected<Account, Error> account = lookupSessionUser(request);
  if (!account) return account.error();

  if (pam_handle_t* tx = session_.tx()) {
    ForkHold forks;  // the modules' helpers are theirs to wait for
    if (const int rc = ::pam_close_session(tx, 0); rc != PAM_SUCCESS) {
      log.Error().Err(New(::pam_strerror(tx, rc))).Msg("pam_close_session failed");
    }
  }
  if (Error err = teardown_.TerminateAllProcesses()) return err;
  if (Error err = deleteTempFiles(displayFiles_)) return err;
  const uint64_t serial = session_.beginSession();

  session_.setUser(*account);
  allowReports(*account, serial);
  // The teardown after the application ends addresses the user whose application it was.
  session_.setUsrChan(request.Username);
  if (cfg_->Distr == config::kDistrRedOs) {
    if (Error err = makeRunUserDir(*account)) {
      log.Error().Err(err).Msg("failed to create run user dir");
      return err;
    }
  }

  takeSessionEnv(*account);
  // The file must hold an entry before Xvfb reads it: xvfb-run goes on when its own xauth run
  // fails, and a server whose file holds none lets every local account in.
  if (Error err = starter_.addXAuthCookie(*account, userXAuthority(request.Username))) {
    log.Error().Err(err).Msgf("Error setting the xauth cookie for display {}", displayNumber);
    return Wrap(gatewayerrors::ErrFailedToStartXServerWithApp, err);
  }
  // In /tmp, where another account may have made the name first to read what Xvfb writes, or
  // to keep the user's Xvfb from writing at all.
  if (Error err = claimUserFile(xvfbErrorLog(request.Username), *account)) {
    log.Error().Err(err).Msg("the error log of the virtual display is not the user's");
    return Wrap(gatewayerrors::ErrFailedToStartXServerWithApp, err);
  }
  log.Info().Msg("Starting application session");
  return runAppSession(*account, request, serial);
}

Error LaunchService::runAppSession(const Account& account, const models::AuthData& request,
                                   uint64_t serial) {
  const auto& log = logger::Get();
  if (Error err = checkDisplayFree(displayFiles_)) return err;
  if (Error err = starter_.startXvfbScreen(account, request)) {
    log.Error().Err(err).Msg("error when start xvfb-run");
    return err;
  }
  if (starter_.fastStart()) {
    // Instead of the second and the pause: the streaming server needs the display.
    static_cast<void>(starter_.waitXAccepting(kXvfbReadyLimit));
  }
  if (Error err = nextStep()) return err;
  if (Error err = starter_.startPlimo(account)) return err;
  if (Error err = nextStep()) return err;
  if (Error err = starter_.startPulseaudio(account)) return err;
  if (Error err = nextStep()) return err;
  // xvfb-run puts a cookie of its own in the user's file; it is read as the user.
  CookieSource cookie = [this, user = request.Username]() -> std::optional<XCookie> {
    std::expected<XCookie, Error> got = starter_.readXAuthCookie(user, userXAuthority(user));
    if (got) return *got;
    logger::Get().Warn().Err(got.error()).Msg("no cookie of the display to fit the window with");
    return std::nullopt;
  };
  tasks_.Go([this, cookie = std::move(cookie)](std::stop_token stop) {
    resizer(starter_.displayNumberID(), stop, cookie);
  });
  const ProcessHandle xvfb =
      registry_.FindEntry("xvfb-run").value_or(ProcessRegistry::Entry{}).process;
  tasks_.Go([this, xvfb, serial](std::stop_token stop) {
    checkXserverActive(stop, xvfb, session_, teardown_, serial);
  });
  return {};
}

//------------------------------------------------------------------------------------------

namespace {

// The launch service with the parts it works through, in one allocation that lives as long as
// the service is shared.
struct OwnedLaunchService {
  OwnedLaunchService(std::shared_ptr<SocketListener> listener,
                     std::shared_ptr<const config::Config> config, CommandRunner& commands,
                     std::string recordPath)
      : starter(commands, registry, session, config->Distr, LaunchService::displayNumber,
                config->FastStart),
        service(std::move(config), commands, std::move(listener), session, registry, starter,
                XDisplayFiles::Of(LaunchService::displayNumber), std::move(recordPath)) {}

  SessionState session;
  ProcessRegistry registry;  // after session: pending registrations go first
  ProgramStarter starter;
  LaunchService service;  // last: its tasks end before the parts go
};

}  // namespace

std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config,
    CommandRunner& commands, std::string recordPath, const SessionGroups* groups) {
  auto owned = std::make_shared<OwnedLaunchService>(std::move(listener), std::move(config),
                                                    commands, std::move(recordPath));
  owned->session.useGroups(groups);
  return std::shared_ptr<LaunchService>(owned, &owned->service);
}

}  // namespace plimo::services
