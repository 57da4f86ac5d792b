#include "support/session_suite.h"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/status_socket.h"

namespace plimo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ends an X server: SIGTERM, SIGKILL only if it outlives 10 s.
void stopXServer(const ProcessRef& server) {
  if (!Running(server)) return;
  ::kill(server.pid, SIGTERM);
  if (!Eventually([&] { return !Running(server); }, 10s)) {
    ::kill(server.pid, SIGKILL);
    Eventually([&] { return !Running(server); }, 5s);
  }
}

// An ended server's files would keep the next one from starting on :99.
void removeXFiles(const std::string& user) {
  std::error_code ec;
  for (const std::string& path :
       {std::string(kX99Lock), std::string(kX99Socket), std::string(kDummyConf),
        std::string(kGPUConf), XvfbAuthFile(user), XvfbErrorFile(user)}) {
    fs::remove(path, ec);
  }
}

std::string describeX99(const std::vector<pid_t>& servers) {
  std::string out;
  for (pid_t pid : servers) out += fmt::format("{}({}) ", pid, ProcName(pid));
  return out;
}

}  // namespace

std::string XvfbAuthFile(const std::string& user) { return fmt::format("/tmp/{}.xvfb.auth", user); }

std::string XvfbErrorFile(const std::string& user) {
  return fmt::format("/tmp/Xvfb-{}-errors.log", user);
}

std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(dir)));
  }
  return out;
}

std::vector<std::string> ProcList(pid_t pid, const char* file) {
  std::string text = ReadFile(fmt::format("/proc/{}/{}", pid, file));
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

uid_t RealUid(pid_t pid) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

std::vector<pid_t> Named(const std::string& name, std::optional<uid_t> uid) {
  std::vector<pid_t> out;
  for (pid_t pid : ProcessIds()) {
    if (ProcName(pid) != name || ProcState(pid) == 'Z') continue;
    if (uid && RealUid(pid) != *uid) continue;
    out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> XServersOn99() {
  std::vector<pid_t> out;
  for (const char* name : {"Xvfb", "Xorg"}) {
    for (pid_t pid : Named(name)) {
      const std::vector<std::string> args = ProcList(pid, "cmdline");
      if (std::find(args.begin(), args.end(), ":99") != args.end()) out.push_back(pid);
    }
  }
  return out;
}

pid_t LockPid(int display) {
  std::ifstream lock(fmt::format("/tmp/.X{}-lock", display));
  long pid = 0;
  lock >> pid;
  return static_cast<pid_t>(pid);
}

std::vector<pid_t> XServersHolding99() {
  std::vector<pid_t> out = XServersOn99();
  // A stale lock may name any process that got the id since; only a live X server holds it.
  const pid_t lock = LockPid();
  const std::string name = lock > 0 ? ProcName(lock) : "";
  if ((name == "Xorg" || name == "Xvfb") && std::find(out.begin(), out.end(), lock) == out.end()) {
    out.push_back(lock);
  }
  return out;
}

std::vector<ProcessRef> LiveProcessesOf(uid_t uid) {
  std::vector<ProcessRef> out;
  for (const ProcessRef& p : ProcessesOf(uid)) {
    if (Running(p)) out.push_back(p);
  }
  return out;
}

std::string Describe(const std::vector<ProcessRef>& processes) {
  std::string out;
  // State, parent, kernel wait and signal masks: what tells a hung process from a late one.
  for (const ProcessRef& p : processes) {
    const std::string wchan = ReadFile(fmt::format("/proc/{}/wchan", p.pid));
    std::string masks;
    std::istringstream status(ReadFile(fmt::format("/proc/{}/status", p.pid)));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
          line.starts_with("SigCgt:")) {
        masks += " " + line;
      }
    }
    out += fmt::format("{}({} {} ppid {} wchan {}{}) ", p.pid, ProcName(p.pid), ProcState(p.pid),
                       ParentOf(p.pid), wchan, masks);
  }
  return out;
}

void SessionSuite::SetUpAccount(const std::string& user, const std::string& password,
                                const std::string& needsRoot) {
  if (::geteuid() != 0) {
    skip_ = needsRoot;
    return;
  }
  password_ = password;
  user_ = user;
  pam_ = new PamServiceFile;
  if (Error err = pam_->Ensure()) {
    failure_ = err.Text();
    return;
  }
  account_ = new TestAccount(user);
  if (Error err = account_->Create(password)) {
    failure_ = err.Text();
    return;
  }
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    failure_ = "no account entry for " + user;
    return;
  }
  uid_ = pw->pw_uid;
}

void SessionSuite::PrepareApplicationHost() {
  if (!skip_.empty() || !failure_.empty()) return;
  for (const char* program : {"/usr/bin/xvfb-run", "/usr/bin/Xvfb", "/usr/bin/xterm"}) {
    if (::access(program, X_OK) != 0) {
      failure_ = fmt::format("{} is not installed", program);
      return;
    }
  }
  madeSocketDir_ = !fs::exists(kXSocketDir);
  if (madeSocketDir_ && (::mkdir(kXSocketDir, 01777) != 0 || ::chmod(kXSocketDir, 01777) != 0)) {
    failure_ = fmt::format("cannot make {}", kXSocketDir);
  }
}

void SessionSuite::TearDownAccount() {
  delete account_;
  account_ = nullptr;
  delete pam_;
  pam_ = nullptr;
  std::error_code ec;
  if (madeSocketDir_) fs::remove(kXSocketDir, ec);  // only when empty
  madeSocketDir_ = false;
  if (uid_ == 0) return;
  // What the session leaves in /tmp would otherwise outlive the account.
  for (const char* dir : {"/tmp", "/tmp/.ICE-unix"}) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == uid_) {
        fs::remove_all(entry.path(), ec);
      }
    }
  }
}

bool AbstractXSocketBound(int display) {
  const std::string name = fmt::format(" @/tmp/.X11-unix/X{}", display);
  std::ifstream net("/proc/net/unix");
  for (std::string line; std::getline(net, line);) {
    if (line.ends_with(name)) return true;
  }
  return false;
}

void SessionSuite::SetUp() {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(failure_, "");
  // Another server on :99, or a program of the account, would be taken for the session's.
  const std::vector<pid_t> holders = XServersHolding99();
  ASSERT_TRUE(holders.empty()) << "display :99 is in use: " << describeX99(holders);
  ownsDisplay_ = true;
  ASSERT_TRUE(LiveProcessesOf(uid_).empty())
      << "running as the user: " << Describe(LiveProcessesOf(uid_));
  ASSERT_TRUE(Eventually([] { return !AbstractXSocketBound(99); }, 10s))
      << "the abstract socket of :99 is still bound";
  // Xorg makes the X socket folder where it is missing; it goes with the suite.
  madeSocketDir_ = madeSocketDir_ || !fs::exists(kXSocketDir);
  removeXFiles(user_);
  // The session user reaches the status socket, and copied programs, in this folder.
  ::chmod(dir_.Path().c_str(), 0755);
  ASSERT_FALSE(server_.Install(SocketPath(), PlimoServerMode::Ready));
}

void SessionSuite::TearDown() {
  if (!skip_.empty()) return;
  // A server that held :99 before the test is not the test's to end: it fails every test.
  std::vector<ProcessRef> servers;
  if (ownsDisplay_) {
    for (pid_t pid : XServersHolding99()) servers.push_back(RefOf(pid));
  }
  if (daemon_) {
    const std::string records = daemon_->Stdout();
    const std::string errors = daemon_->Stderr();
    EXPECT_EQ((records + errors).find(password_), std::string::npos)
        << "the password reached the log";
    if (HasFailure()) {
      // The records tell the daemon's steps; the programs' own messages mostly repeat.
      auto tail = [](const std::string& text, size_t n) {
        return text.substr(text.size() > n ? text.size() - n : 0);
      };
      std::cerr << "daemon log (end):\n"
                << tail(records, 12000) << "\nprograms' messages (end):\n"
                << tail(errors, 2000);
    }
    daemon_.reset();  // the daemon and every program below it
  }
  if (uid_ == 0) return;
  for (const ProcessRef& server : servers) stopXServer(server);
  // What a stopped daemon left running, and the desktop's agents, which leave on their own time.
  const bool ended = Eventually(
      [&] {
        std::vector<ProcessRef> left = LiveProcessesOf(uid_);
        if (!left.empty()) EndProcesses(left, 1s);
        if (!ownsDisplay_) return LiveProcessesOf(uid_).empty();
        for (pid_t pid : XServersHolding99()) stopXServer(RefOf(pid));
        return LiveProcessesOf(uid_).empty() && XServersHolding99().empty();
      },
      kTeardownLimit);
  EXPECT_TRUE(ended) << "left as the user: " << Describe(LiveProcessesOf(uid_))
                     << "on :99: " << describeX99(XServersHolding99());
  if (ownsDisplay_) removeXFiles(user_);
}

void SessionSuite::StartDaemon(std::vector<std::string> unset) {
  auto [cert, key] = MakeCertificate(dir_.Path());
  port_ = FreePort();
  std::vector<std::string> args = {"-addr", fmt::format("127.0.0.1:{}", port_), "-tls_cert", cert,
                                   "-tls_key", key, "-socket", SocketPath(), "-tls_off", "-debug"};
  if (fastStart_) args.push_back("-fast_start");
  daemon_.emplace(Daemon::Options{.args = std::move(args), .unset = std::move(unset)});
  ASSERT_TRUE(daemon_->WaitNotify()) << daemon_->Stderr();
  ASSERT_TRUE(WaitForPort(port_));
}

HttpReply SessionSuite::Post(const std::string& target, const std::string& body,
                             std::chrono::seconds limit) {
  return HttpRequest("POST", port_, target, body, false, limit);
}

void SessionSuite::Report(const std::string& status) {
  UniqueFd conn = ConnectUnix(SocketPath());
  ASSERT_TRUE(conn.Valid());
  ASSERT_TRUE(WriteAll(conn, status));
}

std::vector<nlohmann::json> SessionSuite::WithMessage(const std::string& message) const {
  std::vector<nlohmann::json> out;
  for (auto& r : daemon_->Records()) {
    if (r.value("message", "") == message) out.push_back(std::move(r));
  }
  return out;
}

std::vector<PlimoServerStart> SessionSuite::RunningServers() const {
  std::vector<PlimoServerStart> out;
  for (const PlimoServerStart& s : server_.Starts()) {
    if (ProcName(s.pid) == "plimo-server" && ProcState(s.pid) != 'Z') out.push_back(s);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> SessionSuite::WaitForCount(
    const std::string& message, size_t count, std::chrono::milliseconds timeout) const {
  if (!Eventually([&] { return WithMessage(message).size() >= count; }, timeout)) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now();
}

std::string SessionSuite::ClientForTheUser() const {
  const fs::path copy = dir_ / "fixed_size_client";
  std::error_code ec;
  fs::copy_file(fs::path(PLIMO_FIXTURE_DIR) / "fixed_size_client", copy,
                fs::copy_options::overwrite_existing, ec);
  ::chmod(copy.c_str(), 0755);
  return ec ? "" : copy.string();
}

::testing::AssertionResult SessionSuite::TornDown() const {
  const bool gone = Eventually(
      [&] {
        return LiveProcessesOf(uid_).empty() && XServersOn99().empty() && RunningServers().empty();
      },
      kTeardownLimit);
  if (gone) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "left: " << Describe(LiveProcessesOf(uid_))
                                       << "X servers on :99: " << XServersOn99().size()
                                       << ", streaming servers: " << RunningServers().size();
}

std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "FastStart" : "Paused";
}

}  // namespace plimo::testing
