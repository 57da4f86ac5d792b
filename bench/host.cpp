/*
 * Builds the surroundings of a benchmark session, drives the daemon through it and takes
 * everything down again. BenchMain reads the options, prepares one Host and hands it to the
 * benchmark's function; leaving BenchMain destroys the Host. Prepare has to succeed before
 * StartDaemon, and the calls that read the log or wait for it need a daemon that started. Requests
 * go in over HTTP and user status over a Unix socket, while progress is read back from the
 * daemon's standard output. The account's uid ties the cleanup together: whatever runs under it
 * belongs to a session.
 */
#include "bench/host.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>

#include "bench/table.h"
#include "runtime/process.h"
#include "support/processes.h"
#include "support/status_socket.h"
#include "support/system_bus.h"
#include "support/x_display.h"

namespace plimo::bench {
namespace {

using namespace plimo::testing;

constexpr char kDesktop[] = "xfce4-session";

void stopXServers() {
  for (pid_t pid : XServersOn99()) StopXServer(RefOf(pid));
}

}  // namespace

// The checks that can refuse the host come before the first change to it. Later steps build on
// earlier ones: the runtime folder needs the uid, and the uid needs the account.
std::string Host::Prepare() {
  if (::geteuid() != 0) return "needs root (PAM account, runuser, Xorg)";
  if (!XServersOn99().empty()) return "display :99 is in use";
  // A lock whose process is not a running Xorg is a leftover and does not stop the run; it is
  // cleared just below.
  if (pid_t other = LockPid(); other > 0 && ProcName(other) == "Xorg") {
    return "display :99 is locked by a running Xorg";
  }
  RemoveX99Files(kUser);
  std::random_device rd;
  password_ = fmt::format("Bench-{:x}{:x}-Pw", rd(), rd());
  if (Error err = pam_.Ensure()) return err.Text();
  if (Error err = account_.Create(password_)) return err.Text();
  // When the command cannot be run, "0" stands in for its output and the next check refuses it.
  // Uid 0 must not get through, since Clean ends the processes of this uid.
  uid_ = static_cast<uid_t>(std::stoul(
      RunCommand({.argv = {"id", "-u", kUser}}).value_or(CommandResult{.out = "0"}).out));
  if (uid_ == 0) return "no account entry for the bench user";
  runtime_.emplace(uid_);
  if (std::string bus = EnsureSystemBus(); !bus.empty()) return bus;
  ::chmod(dir_.Path().c_str(), 0755);
  if (Error err = server_.Install(socketPath(), PlimoServerMode::Ready)) return err.Text();
  return "";
}

// StopDaemon cleans only when a daemon is there, so Clean runs once more for a host whose daemon
// never came up.
Host::~Host() {
  StopDaemon();
  Clean();
  RemoveX99Files(kUser);
}

// May be called again and again on one host: the running daemon is stopped first, the certificate
// is made once and reused, and the port is picked anew.
bool Host::StartDaemon(const std::vector<std::string>& extra, bool debug, bool tls) {
  StopDaemon();
  if (cert_.empty()) std::tie(cert_, key_) = MakeCertificate(dir_.Path());
  port_ = FreePort();
  std::vector<std::string> args = {"-addr",     fmt::format("127.0.0.1:{}", port_),
                                   "-tls_cert", cert_,
                                   "-tls_key",  key_,
                                   "-socket",   socketPath()};
  if (!tls) args.push_back("-tls_off");
  if (debug) args.push_back("-debug");
  args.insert(args.end(), extra.begin(), extra.end());
  daemon_.emplace(Daemon::Options{.args = args});
  if (!daemon_->WaitNotify(10s) || !WaitForPort(port_)) {
    Note("the daemon did not start: " + daemon_->Stderr().substr(0, 400));
    // Leaves no daemon behind after a failed start, so a later StopDaemon returns at once.
    daemon_.reset();
    return false;
  }
  // Session programs inherit NOTIFY_SOCKET and some of them report there too; a
  // receiver that stops reading leaves them blocked once its small queue is full.
  drain_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) daemon_->WaitNotify(100ms);
  });
  return true;
}

void Host::StopDaemon() {
  if (!daemon_) return;
  // Has to come before the reset, while the daemon's output can still be read.
  if (daemon_->Stdout().find(password_) != std::string::npos) Note("the password reached the log");
  // The drain thread uses daemon_, so it must have ended before the daemon is destroyed.
  if (drain_.joinable()) {
    drain_.request_stop();
    drain_.join();
  }
  daemon_.reset();
  Clean();
}

bool Host::Clean() {
  // No account is known yet, so there is nothing to end; going on would select root's processes.
  if (uid_ == 0) return true;
  const bool gone = Eventually(
      [&] {
        std::vector<ProcessRef> left = LiveProcessesOf(uid_);
        if (!left.empty()) EndProcesses(left, 1s);
        stopXServers();
        // Looks again instead of relying on the lists from above, so a program that started during
        // this round leads to another one.
        return LiveProcessesOf(uid_).empty() && XServersOn99().empty();
      },
      kTeardownLimit);
  RemoveX99Files(kUser);
  return gone;
}

bool Host::WaitSessionGone(std::chrono::milliseconds limit) const {
  return Eventually([&] { return LiveProcessesOf(uid_).empty() && XServersOn99().empty(); }, limit);
}

std::string Host::DesktopBody() const {
  return nlohmann::json{{"username", kUser}, {"password", password_}, {"width", 1600},
                        {"height", 900},     {"depth", 24},           {"desktop", kDesktop}}
      .dump();
}

std::string Host::AppBody() const {
  return nlohmann::json{{"username", kUser},
                        {"password", password_},
                        {"app", "xterm"},
                        {"width", 1280},
                        {"height", 800}}
      .dump();
}

RawAnswer Host::Post(const std::string& target, const std::string& body,
                     std::chrono::milliseconds limit) const {
  return RawExchange(port_, PostRequest(target, body), limit);
}

// True means the status was written, not that the daemon has acted on it; callers wait for a log
// record or a changed answer.
bool Host::Report(const std::string& status) const {
  UniqueFd conn = ConnectUnix(socketPath());
  return conn.Valid() && WriteAll(conn, status);
}

// The needle holds the quotes on both sides, so only a record whose whole message equals the text
// counts, not one that merely contains it.
size_t Host::Count(const std::string& message) const {
  const std::string out = daemon_->Stdout();
  const std::string needle = fmt::format("\"message\":\"{}\"", message);
  size_t n = 0;
  for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

// `count` is a total over the daemon's whole output, so callers pass an earlier Count plus one.
// The limit runs from `t0`, not from the call.
std::optional<double> Host::WaitCount(const std::string& message, size_t count,
                                      Clock::time_point t0, std::chrono::milliseconds limit) const {
  while (Clock::now() - t0 < limit) {
    if (Count(message) >= count) return MsSince(t0);
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

size_t Host::LastRegistered() const {
  size_t n = 0;
  for (const auto& r : daemon_->Records()) {
    if (r.value("message", "") == "Processes ids" && r.contains("processes")) {
      // Each match overwrites the one before, which leaves the latest teardown's number, or 0 when
      // there was none.
      n = r["processes"].size();
    }
  }
  return n;
}

size_t Host::LogSize() const { return daemon_->Stdout().size(); }

std::string Host::LogFrom(size_t offset) const {
  std::string out = daemon_->Stdout();
  return offset < out.size() ? out.substr(offset) : std::string();
}

bool Host::Session(const std::string& target, const std::string& body) {
  const size_t closed = Count("session is closed");
  const RawAnswer a = Post(target, body);
  if (a.status != 200) {
    Note(fmt::format("POST {} answered {}", target, a.status));
    return false;
  }
  const auto t0 = Clock::now();
  if (!Report("USER_DISCONNECTED") || !WaitCount("session is closed", closed + 1, t0)) {
    Note("no teardown after USER_DISCONNECTED");
    return false;
  }
  // Programs that outstay the limit are noted and ended, but the session still counts as done,
  // because its teardown was logged.
  if (!WaitSessionGone()) {
    Note("left as the user: " + Describe(LiveProcessesOf(uid_)));
    Clean();
  }
  return true;
}

int BenchMain(int argc, char** argv, const char* name, int (*run)(Host&, const Options&)) {
  Options opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    // Moves `i` on to the value, so the loop does not take it for an option next.
    auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : ""; };
    if (args[i] == "--runs") {
      opt.runs = std::stoi(value());
    } else if (args[i] == "--mode-args") {
      opt.modeArgs = value();
    } else if (args[i] == "--idle") {
      opt.idle = std::stoi(value());
    } else if (args[i] == "--sessions") {
      opt.sessions = std::stoi(value());
    } else if (args[i] == "--trace") {
      opt.trace = true;
    } else if (args[i] == "--duration") {
      opt.duration = std::stoi(value());
    } else {
      std::cerr << "usage: " << name
                << "_bench [--runs N] [--mode-args \"...\"] [--idle S] [--sessions N]"
                   " [--duration S] [--trace]\n";
      return 2;
    }
  }
  (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
  Host host;
  if (std::string why = host.Prepare(); !why.empty()) {
    Note(why);
    return 1;
  }
  return run(host, opt);
}

}  // namespace plimo::bench
