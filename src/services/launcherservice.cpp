#include "services/launcherservice.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>

#include "logger/logger.h"
#include "services/children.h"
#include "services/proctable.h"

namespace plimo::services {
namespace {

constexpr std::chrono::seconds kStartPause{1};
constexpr std::chrono::seconds kRegisterDelay{2};

// Sleeps for `d`; false when `stop` came first.
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration d) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

TaskSet::~TaskSet() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.request_stop();
  for (Task& t : tasks) t.thread.join();
}

void TaskSet::Go(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });  // joins the finished ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([task = std::move(task), done](std::stop_token st) {
                          task(st);
                          done->store(true);
                        })});
}

LaunchService::LaunchService(std::shared_ptr<SocketListener> listener,
                             std::shared_ptr<const config::Config> config)
    : displayNumberID(fmt::format(":{}", 99)),
      cfg(std::move(config)),
      sListener(std::move(listener)) {}

std::expected<std::shared_ptr<LaunchService>, Error> NewLaunchService(
    std::shared_ptr<SocketListener> listener, std::shared_ptr<const config::Config> config) {
  return std::make_shared<LaunchService>(std::move(listener), std::move(config));
}

std::expected<pid_t, Error> startProc(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment,
                                      bool newSession) {
  const auto& log = logger::Get();
  if (arguments.empty()) {
    Error err = New("exec: no command");
    log.Error().Err(err).Msg("error when starting proc");
    return std::unexpected(err);
  }
  SpawnOptions opts;
  if (arguments[0] == "runuser") {
    opts.path = "/usr/sbin/runuser";
  } else if (arguments[0] == "sudo") {
    opts.path = "/usr/bin/sudo";
  } else {
    // A bare name is a file in the working directory, never looked up through PATH.
    opts.path = arguments[0].find('/') == std::string::npos ? "./" + arguments[0] : arguments[0];
  }
  opts.argv = arguments;
  opts.env = environment;
  opts.new_session = newSession;
  std::expected<pid_t, Error> pid = Spawn(opts);
  if (!pid) {
    log.Error().Err(pid.error()).Msg("error when starting proc");
    return std::unexpected(pid.error());
  }
  if (Error err = Children().Track(*pid)) {
    log.Warn().Err(err).Int("pid", *pid).Msg("[PROC MANAGEMENT]:> child is not watched");
  }
  std::this_thread::sleep_for(kStartPause);
  return *pid;
}

void LaunchService::writeProcess(std::stop_token stop, const std::string& name, int64_t pid,
                                 uid_t owner) {
  if (!sleepFor(stop, kRegisterDelay)) return;
  int64_t id = pid;
  if (pid == -1) {
    std::expected<std::vector<ProcEntry>, Error> table = ReadProcTable();
    if (!table) {
      logger::Get()
          .Error()
          .Err(table.error())
          .Msg("[PROC MANAGEMENT]:> geting processes list failed");
    }
    // Only the account the program was started as: a name from a request must not reach
    // another user's process, let alone a host service.
    id = table ? lastWithName(*table, name, owner) : 0;
  }
  std::lock_guard lock(mutex);
  processes[name] = id;
}

void LaunchService::registerProcess(const std::string& lookupName, const std::string& startName,
                                    pid_t pid, uid_t owner) {
  registerLookup(lookupName, owner);
  registerDirect(startName, pid);
}

void LaunchService::registerLookup(const std::string& lookupName, uid_t owner) {
  tasks_.Go([this, lookupName, owner](std::stop_token stop) {
    writeProcess(stop, lookupName, -1, owner);
  });
}

void LaunchService::registerDirect(const std::string& startName, pid_t pid) {
  tasks_.Go(
      [this, startName, pid](std::stop_token stop) { writeProcess(stop, startName, pid, 0); });
}

std::expected<int64_t, Error> LaunchService::findProcess(const std::string& name) {
  std::expected<std::vector<ProcEntry>, Error> table = ReadProcTable();
  if (!table) {
    logger::Get().Error().Err(table.error()).Msg("geting processes list failed");
    return std::unexpected(table.error());
  }
  return lastWithName(*table, name);
}

bool LaunchService::IsSessionActive(const std::string& userName) {
  std::lock_guard lock(mutex);
  auto it = sessions.find(userName);
  return it != sessions.end() && it->second;
}

void LaunchService::setSessionUid(uid_t uid) { sListener->AllowPeer(uid); }

}  // namespace plimo::services
