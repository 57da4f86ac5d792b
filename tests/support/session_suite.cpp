#include "support/session_suite.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string_view>

#include "support/status_socket.h"

namespace plimo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string describeX99(const std::vector<pid_t>& servers) {
  std::string out;
  for (pid_t pid : servers) out += fmt::format("{}({}) ", pid, ProcName(pid));
  return out;
}

}  // namespace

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
  // Set last, once the account is complete. While it is 0, both teardowns skip their cleanup by
  // user.
  uid_ = pw->pw_uid;
}

void SessionSuite::PrepareApplicationHost() {
  // An earlier skip or failure stands, so the first reason is the one shown.
  if (!skip_.empty() || !failure_.empty()) return;
  for (const char* program : {"/usr/bin/xvfb-run", "/usr/bin/Xvfb", "/usr/bin/xterm"}) {
    if (::access(program, X_OK) != 0) {
      failure_ = fmt::format("{} is not installed", program);
      return;
    }
  }
  madeSocketDir_ = !fs::exists(kXSocketDir);
  // The umask cuts mkdir's mode, so chmod sets it again: with umask 022 mkdir alone would give
  // 01755.
  if (madeSocketDir_ && (::mkdir(kXSocketDir, 01777) != 0 || ::chmod(kXSocketDir, 01777) != 0)) {
    failure_ = fmt::format("cannot make {}", kXSocketDir);
  }
}

void SessionSuite::TearDownTestSuite() {
  // The account goes before the sweep of /tmp below, so that none of its processes is left to
  // write there.
  delete account_;
  account_ = nullptr;
  delete pam_;
  pam_ = nullptr;
  std::error_code ec;
  if (madeSocketDir_) fs::remove(kXSocketDir, ec);  // only when empty
  madeSocketDir_ = false;
  // 0 is also root's id: the sweep would delete root's own entries in /tmp.
  if (uid_ == 0) return;
  // What the session leaves in /tmp would otherwise outlive the account.
  for (const char* dir : {"/tmp", "/tmp/.ICE-unix"}) {
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      struct stat st {};
      // lstat judges a link by its own owner, not by that of its target.
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == uid_) {
        fs::remove_all(entry.path(), ec);
      }
    }
  }
}

void SessionSuite::SetUp() {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_EQ(failure_, "");
  // Another server on :99, or a program of the account, would be taken for the session's.
  const std::vector<pid_t> holders = XServersHolding99();
  ASSERT_TRUE(holders.empty()) << "display :99 is in use: " << describeX99(holders);
  // Set only after the check above. TearDown runs even when an assertion here fails, and uses this
  // flag to leave a foreign server alone.
  ownsDisplay_ = true;
  ASSERT_TRUE(LiveProcessesOf(uid_).empty())
      << "running as the user: " << Describe(LiveProcessesOf(uid_));
  ASSERT_TRUE(Eventually([] { return !AbstractXSocketBound(99); }, 10s))
      << "the abstract socket of :99 is still bound";
  // Xorg makes the X socket folder where it is missing; it goes with the suite.
  madeSocketDir_ = madeSocketDir_ || !fs::exists(kXSocketDir);
  RemoveX99Files(user_);
  // The session user reaches the status socket, and copied programs, in this folder.
  ::chmod(dir_.Path().c_str(), 0755);
  ASSERT_FALSE(server_.Install(SocketPath(), PlimoServerMode::Ready));
}

void SessionSuite::TearDown() {
  if (!skip_.empty()) return;
  // A server that held :99 before the test is not the test's to end: it fails every test.
  std::vector<ProcessRef> servers;
  if (ownsDisplay_) {
    // Noted with start times before the daemon is stopped, so that each server is still known by
    // more than its id afterwards.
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
        // Of 15000 bytes with n 12000, the text from 3000 on is kept; a shorter text stays whole.
        return text.substr(text.size() > n ? text.size() - n : 0);
      };
      std::cerr << "daemon log (end):\n"
                << tail(records, 12000) << "\nprograms' messages (end):\n"
                << tail(errors, 2000);
    }
    daemon_.reset();  // the daemon and every program below it
  }
  // With no account, the loop below would look up the processes of user 0 and end root's.
  if (uid_ == 0) return;
  for (const ProcessRef& server : servers) StopXServer(server);
  // What a stopped daemon left running, and the desktop's agents, which leave on their own time.
  const bool ended = Eventually(
      [&] {
        std::vector<ProcessRef> left = LiveProcessesOf(uid_);
        if (!left.empty()) EndProcesses(left, 1s);
        // Lists again instead of using `left`, which is from before the ending; a process started
        // meanwhile gets another round.
        if (!ownsDisplay_) return LiveProcessesOf(uid_).empty();
        for (pid_t pid : XServersHolding99()) StopXServer(RefOf(pid));
        return LiveProcessesOf(uid_).empty() && XServersHolding99().empty();
      },
      kTeardownLimit);
  EXPECT_TRUE(ended) << "left as the user: " << Describe(LiveProcessesOf(uid_))
                     << "on :99: " << describeX99(XServersHolding99());
  // Files of a server that was there before the test stay in place.
  if (ownsDisplay_) RemoveX99Files(user_);
}

void SessionSuite::StartDaemon(std::vector<std::string> unset, std::vector<std::string> extraArgs) {
  auto [cert, key] = MakeCertificate(dir_.Path());
  port_ = FreePort();
  std::vector<std::string> args = {"-addr", fmt::format("127.0.0.1:{}", port_), "-tls_cert", cert,
                                   "-tls_key", key, "-socket", SocketPath(), "-tls_off", "-debug"};
  if (fastStart_) args.push_back("-fast_start");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // No report is sent: the option that enables them is not given.
  daemon_.emplace(Daemon::Options{
      .args = std::move(args),
      .env = {{"SENTRY_DSN", "https://public@127.0.0.1:9/1"},
              {"PLIMO_LAUNCHER_ADDR", fmt::format("127.0.0.1:{}", port_)}},
      .unset = std::move(unset)});
  ASSERT_TRUE(daemon_->WaitNotify()) << daemon_->Stderr();
  ASSERT_TRUE(WaitForPort(port_));
}

HttpReply SessionSuite::Post(const std::string& target, const std::string& body,
                             std::chrono::seconds limit) {
  return HttpRequest("POST", port_, target, body, false, limit);
}

std::string SessionSuite::AppBody(const std::string& app) {
  return nlohmann::json{
      {"username", user_}, {"password", password_}, {"width", 1024}, {"height", 768}, {"app", app}}
      .dump();
}

std::string SessionSuite::DesktopBody(bool keepAlive) {
  return nlohmann::json{
      {"username", user_}, {"password", password_},      {"width", 1280},
      {"height", 1024},    {"desktop", "xfce4-session"}, {"keep_alive", keepAlive}}
      .dump();
}

void SessionSuite::Report(const std::string& status) {
  UniqueFd conn = ConnectUnix(SocketPath());
  ASSERT_TRUE(conn.Valid());
  ASSERT_TRUE(WriteAll(conn, status));
}

std::vector<nlohmann::json> SessionSuite::WithMessage(const std::string& message) const {
  // Reads through daemon_, so StartDaemon must have succeeded. A record without a message counts
  // as having an empty one.
  std::vector<nlohmann::json> out;
  for (auto& r : daemon_->Records()) {
    if (r.value("message", "") == message) out.push_back(std::move(r));
  }
  return out;
}

std::vector<PlimoServerStart> SessionSuite::RunningServers() const {
  std::vector<PlimoServerStart> out;
  for (const PlimoServerStart& s : server_.Starts()) {
    // A record outlives its process and the id may be reused, so the name is checked as well as
    // the state.
    if (ProcName(s.pid) == "plimo-server" && ProcState(s.pid) != 'Z') out.push_back(s);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> SessionSuite::WaitForCount(
    const std::string& message, size_t count, std::chrono::milliseconds timeout) const {
  // Counts every matching record of this daemon, not just new ones: with 2 there already, waiting
  // for the next takes a count of 3. The time returned is when the poll saw it, which may be a
  // poll step of 20 ms or more after the record.
  if (!Eventually([&] { return WithMessage(message).size() >= count; }, timeout)) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now();
}

std::string SessionSuite::CopyFixture(const std::string& fixture, const std::string& name,
                                      mode_t mode) const {
  const fs::path copy = dir_ / name;
  std::error_code ec;
  fs::copy_file(fs::path(PLIMO_FIXTURE_DIR) / fixture, copy, fs::copy_options::overwrite_existing,
                ec);
  // The mode last: a change of owner clears a set-user-ID bit.
  if (ec || ::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), mode) != 0) return "";
  return copy.string();
}

std::string SessionSuite::ClientForTheUser() const {
  return CopyFixture("fixed_size_client", "fixed_size_client", 0755);
}

::testing::AssertionResult SessionSuite::TornDown() const {
  // Ends nothing itself, unlike TearDown: it only waits to see whether everything goes without the
  // test's help.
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

std::vector<std::string> DaemonVariables(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // The '=' keeps longer names that merely begin alike from matching. Entries are returned
    // whole, in the order of `env`.
    for (std::string_view name : {"NOTIFY_SOCKET=", "SENTRY_DSN=", "PLIMO_LAUNCHER_ADDR="}) {
      if (entry.starts_with(name)) out.push_back(entry);
    }
  }
  return out;
}

std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  // Used as part of a test's name, where GoogleTest takes only letters, digits and underscores and
  // needs each to be unique.
  return info.param ? "FastStart" : "Paused";
}

}  // namespace plimo::testing
