// Session supervision with real processes: registration, termination, teardown, the
// connection watcher and the status socket's peer check. Runs as root (runuser, nobody).

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "logger/logger.h"
#include "runtime/process.h"
#include "server/gatewayerrors/errors.h"
#include "runtime/child_reaper.h"
#include "services/launcherservice/launch_service.h"
#include "services/procmanagement/procmanagement.h"
#include "services/utils/account.h"
#include "services/utils/proctable.h"
#include "support/launch_parts.h"
#include "support/fake_commands.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/registry_fill.h"
#include "support/status_socket.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

using models::Status;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Strings = std::vector<std::string>;
using testing::Eventually;

const logger::Logger& kLog = logger::Get(true);
constexpr uid_t kNobody = 65534;

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // runuser drops to nobody, who must reach the copies.
    ::chmod(dir_.Path().c_str(), 0755);
    // Copied before anything starts: a copy still open for writing in this process can leak
    // into a child being spawned meanwhile, and its exec then fails with "Text file busy".
    for (const char* name :
         {"probe", "pulseaudio", "plimo-server", "start-xorg", "fly-wm", "mediapipe_server",
          "mediapipe_serve", "Xorg", "xvfb-run", "start-desktop", "x) (y z"}) {
      testing::CopySleeper(dir_.Path(), name);
    }
    service_ = std::make_shared<testing::LaunchParts>(
        cfg_, commands_, std::make_shared<SocketListener>(dir_ / "status.s"));
  }

  // Whatever a test started ends here, also when it failed half-way. Through pidfds taken
  // while the processes were known to be ours: a raw id may name another process by now.
  void TearDown() override {
    for (const UniqueFd& fd : started_) {
      ::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0);
    }
  }

  // Keeps a handle on a process the test started, for the teardown.
  void Own(pid_t pid) {
    if (pid <= 0) return;
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::lock_guard lock(startedMutex_);
    if (fd.Valid()) started_.push_back(std::move(fd));
  }

  // A program started by startProc: a direct child of this process.
  pid_t StartChild(const std::string& name, Strings args = {}) {
    args.insert(args.begin(), testing::CopySleeper(dir_.Path(), name).string());
    auto pid = startProc(SystemCommands(), args, {}, false);
    EXPECT_TRUE(pid) << pid.error().Text();
    Own(pid.value_or(0));
    return pid.value_or(0);
  }

  // A program started through runuser as nobody, as a session's programs are; gives the
  // wrapper and the program (its child, not ours).
  std::pair<pid_t, pid_t> StartAsNobody(const std::string& name, Strings args = {}) {
    args.insert(args.begin(), testing::CopySleeper(dir_.Path(), name).string());
    // runuser would take the program's options for its own.
    if (args.size() > 1) args.insert(args.begin(), "--");
    args.insert(args.begin(), {"runuser", "-u", "nobody"});
    auto wrapper = startProc(SystemCommands(), args, {}, false);
    EXPECT_TRUE(wrapper) << wrapper.error().Text();
    if (!wrapper) return {0, 0};
    Own(*wrapper);
    pid_t program = 0;
    EXPECT_TRUE(Eventually([&] {
      auto table = ReadProcTable();
      for (const ProcEntry& p : *table) {
        if (testing::ParentOf(static_cast<pid_t>(p.pid)) == *wrapper &&
            p.name == name.substr(0, 15)) {
          program = static_cast<pid_t>(p.pid);
        }
      }
      return program != 0;
    }));
    Own(program);
    return {*wrapper, program};
  }

  static bool Gone(pid_t pid) { return testing::ProcState(pid) == 0; }

  // A root process of this test (a child, not the reaper's) on the freed id `freed`, as
  // StartOnFreedId gives it.
  pid_t PlaceOnId(pid_t freed) {
    const pid_t pid = testing::StartOnFreedId(freed, testing::CopySleeper(dir_.Path(), "stranger"));
    Own(pid);
    return pid;
  }

  testing::TempDir dir_;
  testing::FakeCommands commands_;
  const std::shared_ptr<const config::Config> cfg_ = std::make_shared<const config::Config>();
  std::shared_ptr<testing::LaunchParts> service_;
  std::future<Error> waiter_;  // a test's own wait for a process; ends after the teardown
  std::mutex startedMutex_;
  std::vector<UniqueFd> started_;  // guarded by startedMutex_; killed at the end
};

TEST_F(SupervisionTest, StartProcRunsTheProgramAsGiven) {
  ::setenv("PLIMO_SUPERVISION_MARK", "inherited", 1);
  const std::string probe = testing::CopySleeper(dir_.Path(), "probe");
  struct Case {
    Strings env;
    bool newSession;
    Strings expectedEnv;  // exactly these, or (when empty) ours
  } cases[] = {
      {{"A=1", "B=two"}, true, {"A=1", "B=two"}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    const std::string report = dir_ / ("report" + std::to_string(c.newSession));
    const Strings args = {probe, "--report", report, "--exit-after-ms", "0"};
    auto pid = startProc(SystemCommands(), args, c.env, c.newSession);
    ASSERT_TRUE(pid) << pid.error().Text();
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(report); }));
    std::istringstream lines(testing::ReadFile(report));
    Strings gotArgs, gotEnv;
    std::string line, leader;
    while (std::getline(lines, line)) {
      if (line.starts_with("arg=")) gotArgs.push_back(line.substr(4));
      if (line.starts_with("env=")) gotEnv.push_back(line.substr(4));
      if (line.starts_with("leader=")) leader = line.substr(7);
    }
    EXPECT_EQ(gotArgs, args);
    EXPECT_EQ(leader, c.newSession ? "1" : "0");
    if (c.expectedEnv.empty()) {
      EXPECT_NE(std::find(gotEnv.begin(), gotEnv.end(), "PLIMO_SUPERVISION_MARK=inherited"),
                gotEnv.end());
    } else {
      EXPECT_EQ(gotEnv, c.expectedEnv);
    }
    // It ended at once; the reaper collected it, so no zombie is left.
    EXPECT_TRUE(Children().WaitReaped(*pid, 5s));
    EXPECT_TRUE(Gone(*pid));
    EXPECT_EQ(procIsExist(*pid), false);
  }
}

TEST_F(SupervisionTest, StartProcFailures) {
  struct Case {
    Strings args;
    std::string text;
  } cases[] = {
      {{"/no/such/program"}, "fork/exec /no/such/program: No such file or directory"},
      // A bare name is never looked up through PATH.
      {{"true"}, "fork/exec ./true: No such file or directory"},
  };
  for (const Case& c : cases) {
    testing::StdoutCapture capture;
    auto pid = startProc(SystemCommands(), c.args, {}, false);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().Text(), c.text);
    auto record = testing::FindRecord(capture.Records(), "error when starting proc");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["error"], c.text);
  }
}

// The launcher pattern: the wrapper under its "start-" name, the program by its kernel name in
// the wrapper's tree. Processes of that name outside it, of root or of the same account and
// started later, are not the session's.
TEST_F(SupervisionTest, RegistersProgramAndWrapper) {
  auto [wrapper, program] = StartAsNobody("pulseaudio");
  ASSERT_NE(program, 0);
  const std::string proc = "/proc/" + std::to_string(wrapper);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/exe"), "/usr/sbin/runuser");
  EXPECT_EQ(testing::ReadFile(proc + "/cmdline"),
            "runuser\0-u\0nobody\0"s + (dir_ / "pulseaudio").string() + '\0');

  service_->registry.RegisterProgramLater("pulseaudio", ProcessHandle::OfChild(wrapper), kNobody);
  service_->registry.RegisterLater("start-pulseaudio", wrapper);
  // Started later, so with higher ids: one of root, and one of the account outside any tree of
  // ours (its shell ends, and the lane's first process adopts it).
  StartChild("pulseaudio");
  const std::string path = (dir_ / "pulseaudio").string();
  ASSERT_FALSE(RunToEnd({"/bin/sh", "-c", "runuser -u nobody -- \"$0\" >/dev/null 2>&1 &", path},
                        Output::Inherit));
  ASSERT_TRUE(Eventually([&] { return testing::Named("pulseaudio", kNobody).size() == 2; }));
  for (pid_t pid : testing::Named("pulseaudio", kNobody)) Own(pid);
  ASSERT_TRUE(Eventually([&] { return service_->registry.Snapshot().size() == 2; }));
  EXPECT_EQ(service_->registry.Find("start-pulseaudio"), wrapper);
  EXPECT_EQ(service_->registry.Find("pulseaudio"), program);
}

TEST_F(SupervisionTest, ProcTableReadsNamesWhole) {
  const pid_t odd = StartChild("x) (y z");
  auto table = ReadProcTable();
  ASSERT_TRUE(table) << table.error().Text();
  EXPECT_EQ(lastWithName(*table, "x) (y z"), odd);
  EXPECT_EQ(lastWithName(*table, "x"), 0);
}

TEST_F(SupervisionTest, TerminatedChildIsReaped) {
  const pid_t child = StartChild("start-xorg");
  testing::StdoutCapture capture;
  std::expected<bool, Error> terminated = terminateProcess(child);
  ASSERT_TRUE(terminated) << terminated.error().Text();
  EXPECT_TRUE(*terminated);
  EXPECT_TRUE(Gone(child));  // reaped, not a zombie
  EXPECT_FALSE(testing::FindRecord(capture.Records(), "wait after kill failed"));
  // Gone already: nothing is signalled and there is no pause.
  EXPECT_EQ(terminateProcess(child), (std::expected<bool, Error>(true)));
}

// A reaped child is forgotten: a process that later gets its id is a process like any other,
// and terminating that id ends it.
TEST_F(SupervisionTest, ReusedIdOfAReapedChildIsTerminated) {
  const pid_t child = StartChild("start-xorg", {"--exit-after-ms", "0"});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(Children().WaitReaped(child, 5s));
  ASSERT_TRUE(Gone(child));

  // Any process on the host may take the id first: PlaceOnId tries a few times.
  const pid_t reused = PlaceOnId(child);
  if (reused < 0) GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid";
  if (reused == 0) GTEST_SKIP() << "could not start a process on the freed id " << child;
  // Not one the reaper knows: its parent's own wait collects it, as another waiter would.
  waiter_ = std::async(std::launch::async, [reused] { return WaitChild(reused); });
  EXPECT_FALSE(Children().IsRunningChild(reused));

  std::expected<bool, Error> terminated = terminateProcess(reused);
  ASSERT_TRUE(terminated) << terminated.error().Text();
  ASSERT_EQ(waiter_.wait_for(5s), std::future_status::ready) << "the process was not signalled";
  EXPECT_EQ(waiter_.get().Text(), "signal: Terminated");
  EXPECT_TRUE(*terminated);
  EXPECT_TRUE(Gone(reused));
}

// A registered program that ended early leaves its id free, and any process may get it. The
// entry holds its own process since its registration: neither the teardown nor the end of one
// program signals the process that has the id now. Both ways of ending an entry, a program and
// its wrapper alike.
TEST_F(SupervisionTest, RegisteredIdTakenByAnotherProcessIsNotSignalled) {
  struct Case {
    const char* how;
    bool wrapper;  // the freed id is the wrapper's ("start-plimo"), else the program's
    bool all;      // TerminateAllProcesses, else TerminateProcess of that name
  } cases[] = {
      {"program, teardown", false, true},
      {"wrapper, teardown", true, true},
      {"program, by name", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto service = std::make_shared<testing::LaunchParts>(cfg_, commands_, service_->listener);
    auto [wrapper, program] = StartAsNobody("plimo-server");
    ASSERT_NE(program, 0);
    service->registry.RegisterProgramLater("plimo-server", ProcessHandle::OfChild(wrapper),
                                           kNobody);
    service->registry.RegisterLater("start-plimo", wrapper);
    ASSERT_TRUE(Eventually([&] { return service->registry.PendingRegistrations() == 0; }));
    ASSERT_EQ(service->registry.Find("plimo-server"), program);
    ASSERT_EQ(service->registry.Find("start-plimo"), wrapper);

    // It crashes; runuser reaps it and ends, and the reaper reaps runuser.
    ::kill(program, SIGKILL);
    ASSERT_TRUE(Children().WaitReaped(wrapper, 5s));
    ASSERT_TRUE(Eventually([&] { return Gone(program); }));
    const pid_t freed = c.wrapper ? wrapper : program;
    const pid_t stranger = PlaceOnId(freed);
    if (stranger < 0) GTEST_SKIP() << "cannot write /proc/sys/kernel/ns_last_pid";
    if (stranger == 0) GTEST_SKIP() << "could not start a process on the freed id " << freed;
    waiter_ = std::async(std::launch::async, [stranger] { return WaitChild(stranger); });

    testing::StdoutCapture capture;
    if (c.all) {
      service->session.setUsrChan("nobody");
      EXPECT_FALSE(service->service.TerminateAllProcesses());
      const auto records = capture.Records();
      // The records still show the ids, and the gone process counts as ended.
      EXPECT_EQ(testing::FindRecord(records, "Processes ids").value()["processes"],
                (nlohmann::json{{"plimo-server", program}, {"start-plimo", wrapper}}));
      EXPECT_EQ(testing::FindRecord(records, "Plimo process deletion status").value()["status"],
                true);
      EXPECT_EQ(
          testing::FindRecord(records, "start-plimo process deletion status").value()["status"],
          true);
      EXPECT_TRUE(service->registry.Snapshot().empty());
    } else {
      EXPECT_FALSE(service->teardown.TerminateProcess("plimo-server"));
      EXPECT_TRUE(testing::FindRecord(capture.Records(),
                                      "[PROC MANAGEMENT]:> process plimo-server is terminated"));
      EXPECT_FALSE(service->registry.Find("plimo-server"));
    }
    // A signal would have ended it before the teardown's pause was over.
    const char state = testing::ProcState(stranger);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the process on the freed id was signalled";
    ::kill(stranger, SIGKILL);
    EXPECT_EQ(waiter_.get().Text(), "signal: Killed");
  }
}

TEST_F(SupervisionTest, SurvivorIsReportedAndLeftRunning) {
  auto [wrapper, program] = StartAsNobody("fly-wm", {"--ignore-term"});
  ASSERT_NE(program, 0);
  ASSERT_TRUE(Eventually([&] { return testing::IgnoresTerm(program); }));
  testing::Fill(service_->registry, {{"fly-wm", program}});
  testing::StdoutCapture capture;
  EXPECT_FALSE(service_->teardown.TerminateProcess("fly-wm"));
  const auto records = capture.Records();
  auto wait = testing::FindRecord(records, "wait after kill failed");
  ASSERT_TRUE(wait);  // not our child
  EXPECT_EQ((*wait)["proc id"], program);
  EXPECT_TRUE(testing::FindRecord(records, "process fly-wm is not terminated"));
  EXPECT_EQ(service_->registry.Snapshot(), (std::map<std::string, int64_t>{{"fly-wm", program}}));
  EXPECT_FALSE(Gone(program));
  EXPECT_NE(testing::ProcState(program), 'Z');
}

TEST_F(SupervisionTest, InvalidIdsAreNeverSignalled) {
  for (int64_t pid : {int64_t{0}, int64_t{-7}, int64_t{1} << 40}) {
    std::expected<bool, Error> terminated = terminateProcess(pid);
    ASSERT_FALSE(terminated) << pid;
    EXPECT_TRUE(terminated.error().Text().starts_with("error on check proc exist: "))
        << pid << terminated.error().Text();
  }
  // An entry of a program that was not found when it was registered names nothing to end:
  // the entry goes, and nothing is signalled.
  testing::Fill(service_->registry, {{"plimo-server", 0}});
  testing::StdoutCapture capture;
  Error err = service_->teardown.TerminateProcess("plimo-server");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(testing::FindRecord(capture.Records(),
                                   "[PROC MANAGEMENT]:> error on plimo-server process termination"));
  EXPECT_TRUE(service_->registry.Snapshot().empty());
}

// Only the session user's processes: another account's of that name is not the session's.
TEST_F(SupervisionTest, UnregisteredNamesFallBackToTheSessionUsersProcesses) {
  auto [wrapper, stray] = StartAsNobody("mediapipe_server");  // the kernel cuts the name to 15
  ASSERT_NE(stray, 0);
  const pid_t rootsLater = StartChild("mediapipe_serve");  // the last of that name on the host
  ASSERT_NE(rootsLater, 0);

  // With no session user nothing is anybody's.
  EXPECT_FALSE(service_->teardown.TerminateProcess("mediapipe_serve"));
  EXPECT_FALSE(Gone(stray));

  std::expected<Account, Error> nobody = LookupAccount("nobody");
  ASSERT_TRUE(nobody) << nobody.error().Text();
  service_->session.setUser(*nobody);
  testing::StdoutCapture capture;
  EXPECT_FALSE(service_->teardown.TerminateProcess("plimo-absent-x"));
  EXPECT_FALSE(service_->teardown.TerminateProcess("mediapipe_serve"));
  EXPECT_FALSE(Gone(rootsLater));
  const auto records = capture.Records();
  EXPECT_TRUE(testing::FindRecord(
      records, "could not find the process plimo-absent-x in the list of all processes"));
  auto status = testing::FindRecord(records, "mediapipe_serve process deletion status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], true);
  EXPECT_TRUE(Gone(stray));
  EXPECT_TRUE(service_->registry.Snapshot().empty());
  // The wrapper ends with its program, and is reaped.
  EXPECT_TRUE(Children().WaitReaped(wrapper, 5s));
}

// Every named program of the teardown is registered, so the whole order shows.
TEST_F(SupervisionTest, TeardownOrderAndRecords) {
  const Strings live = {"fly-wm", "Xorg", "xvfb-run", "mediapipe_serve", "start-xorg"};
  std::vector<std::future<pid_t>> starting;
  for (const std::string& name : live) {
    starting.push_back(std::async(std::launch::async, [&, name] { return StartChild(name); }));
  }
  auto [wrapper, pulse] = StartAsNobody("pulseaudio", {"--ignore-term"});
  ASSERT_NE(pulse, 0);
  ASSERT_TRUE(Eventually([&] { return testing::IgnoresTerm(pulse); }));
  std::map<std::string, pid_t> pids;
  for (size_t i = 0; i < live.size(); ++i) pids[live[i]] = starting[i].get();
  service_->session.setUsrChan("nobody");
  testing::Fill(service_->registry, {{"plimo-server", 0}, {"pulseaudio", pulse}, {"start-desktop", -3}});
  for (const auto& [name, pid] : pids) {
    ASSERT_GT(pid, 0) << name;
    service_->registry.Set(name, pid);
  }
  const nlohmann::json before = service_->registry.Snapshot();

  testing::StdoutCapture capture;
  EXPECT_FALSE(service_->service.TerminateAllProcesses());
  const auto records = capture.Records();
  Strings messages;
  for (const auto& r : records) {
    if (r.contains("message") || r["Level"] == "error") messages.push_back(r.value("message", ""));
  }
  const Strings expected = {
      "Processes ids",
      "------Start term plimo------",
      "",  // the wrapped failure of the id 0
      "Plimo process deletion status",
      "desktop termination",
      "fly-wm process deletion status",
      "------Start term Xorg------",
      "Xorg process deletion status",
      "xvfb-run termination",
      "XVFB process deletion status",
      "mediapipe_serve termination",
      "mediapipe_serve process deletion status",
      "ran: pkill -u nobody",
      "ran: loginctl enable-linger nobody",
      "deleting proc pulseaudio",
      "wait after kill failed",
      "pulseaudio process deletion status",
      "deleting proc start-desktop",
      "process start-desktop is not found in the local process list",
      "deleting proc start-xorg",
      "start-xorg process deletion status",
      "Check processes",
      "All processes have been terminated",
  };
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(testing::FindRecord(records, "Processes ids").value()["processes"], before);
  auto plimoFailure = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r["Level"] == "error" && !r.contains("message");
  });
  ASSERT_NE(plimoFailure, records.end());
  EXPECT_TRUE((*plimoFailure)["error"].get<std::string>().starts_with(
      "failed to terminate plimo-server: error on check proc exist: "));
  const std::map<std::string, bool> statuses = {{"Plimo process deletion status", false},
                                                {"fly-wm process deletion status", true},
                                                {"Xorg process deletion status", true},
                                                {"XVFB process deletion status", true},
                                                {"mediapipe_serve process deletion status", true},
                                                {"pulseaudio process deletion status", false},
                                                {"start-xorg process deletion status", true}};
  for (const auto& [message, status] : statuses) {
    EXPECT_EQ(testing::FindRecord(records, message).value()["status"], status) << message;
  }
  EXPECT_EQ(testing::FindRecord(records, "Check processes").value()["process"],
            nlohmann::json::object());
  EXPECT_TRUE(service_->registry.Snapshot().empty());
  for (const auto& [name, pid] : pids) EXPECT_TRUE(Gone(pid)) << name;
  EXPECT_FALSE(Gone(pulse));  // survived its SIGTERM; removed from the registry anyway
}

TEST_F(SupervisionTest, KeptAliveDisconnectStopsOnlyTheStreamingSide) {
  auto plimo = std::async([&] { return StartChild("plimo-server"); });
  auto media = std::async([&] { return StartChild("mediapipe_serve"); });
  const pid_t xorg = StartChild("Xorg");
  const pid_t plimoPid = plimo.get(), mediaPid = media.get();
  service_->session.setUsrChan("nobody");
  service_->session.setKeepAlive("nobody", true);
  testing::Fill(service_->registry, {{"plimo-server", plimoPid}, {"mediapipe_serve", mediaPid}, {"Xorg", xorg}});
  const uint64_t session = service_->session.beginSession();
  service_->listener->AllowPeer(kNobody, session);

  std::stop_source stop;
  Error result = New("not returned");
  std::jthread watcher([&] { result = service_->service.CheckUserConn(stop.get_token()); });
  auto& queue = service_->listener->connQueue;
  ASSERT_TRUE(queue.Send({Status::UserConnected, session}, {}, 5s));
  ASSERT_TRUE(queue.Send({Status::UserDisconnected, session}, {}, 5s));
  // Taken once the reaction is over.
  ASSERT_TRUE(queue.Send({Status::UserConnected, session}, {}, 30s));
  stop.request_stop();
  watcher.join();
  EXPECT_FALSE(result) << result.Text();
  EXPECT_EQ(service_->registry.Snapshot(), (std::map<std::string, int64_t>{{"Xorg", xorg}}));
  EXPECT_TRUE(Gone(plimoPid));
  EXPECT_TRUE(Gone(mediaPid));
  EXPECT_FALSE(Gone(xorg));
  EXPECT_TRUE(commands_.Calls().empty());  // no teardown
  EXPECT_EQ(service_->service.ConnStatus(), 2);
  EXPECT_TRUE(service_->listener->peerAllowed(kNobody));  // the kept session reports on
}

TEST_F(SupervisionTest, OrdinaryDisconnectTearsTheSessionDown) {
  auto xorg = std::async([&] { return StartChild("Xorg"); });
  const pid_t desktop = StartChild("start-desktop");
  const pid_t xorgPid = xorg.get();
  service_->session.setUsrChan("nobody");
  testing::Fill(service_->registry, {{"Xorg", xorgPid}, {"start-desktop", desktop}});
  const uint64_t session = service_->session.beginSession();
  service_->listener->AllowPeer(kNobody, session);

  testing::StdoutCapture capture;
  std::stop_source stop;
  std::jthread watcher([&] { (void)service_->service.CheckUserConn(stop.get_token()); });
  auto& queue = service_->listener->connQueue;
  ASSERT_TRUE(queue.Send({Status::UserDisconnected, session}, {}, 5s));
  // Stored once the watcher has taken the status, before the teardown; Send may return first.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (service_->service.ConnStatus() != 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(service_->service.ConnStatus(), 3);
  ASSERT_TRUE(queue.Send({Status::UserConnected, session}, {}, 30s));
  stop.request_stop();
  watcher.join();
  EXPECT_TRUE(testing::FindRecord(capture.Records(), "session is closed"));
  EXPECT_TRUE(service_->registry.Snapshot().empty());
  EXPECT_TRUE(Gone(xorgPid));
  EXPECT_TRUE(Gone(desktop));
  EXPECT_EQ(commands_.Calls(), (std::vector<Strings>{{"pkill", "-u", "nobody"},
                                                     {"loginctl", "enable-linger", "nobody"}}));
  // What is left of the ended session speaks for nobody now.
  EXPECT_FALSE(service_->listener->peerAllowed(kNobody));
}

TEST_F(SupervisionTest, OnlyRootAndTheSessionUserMayReport) {
  const std::string path = dir_ / "status.s";
  testing::StdoutCapture capture;
  testing::RunningListener running(path);
  ASSERT_TRUE(running.WaitReady());
  auto& queue = running.listener.connQueue;
  const std::string refusal =
      "[SOKET LISTENER]:> status sender is not permitted, connection closed";

  testing::ReportAs(kNobody, path, "USER_CONNECTED");  // before any session: refused
  auto refused = capture.WaitFor(refusal, 5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["Level"], "warn");
  EXPECT_EQ((*refused)["uid"], kNobody);
  ASSERT_TRUE(testing::ReportAs(0, path, "USER_DISCONNECTED"));
  std::optional<services::UserStatus> got = queue.Receive({}, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::UserDisconnected);  // nothing came before it

  running.listener.AllowPeer(kNobody, 1);  // as a session start for that account does
  ASSERT_TRUE(testing::ReportAs(kNobody, path, "USER_CONNECTED"));
  got = queue.Receive({}, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::UserConnected);
  const Strings messages = testing::Messages(capture.Records());
  EXPECT_EQ(std::count(messages.begin(), messages.end(), refusal), 1);
}

}  // namespace
}  // namespace plimo::services
