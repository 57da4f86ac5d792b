// Benchmarks of the built daemon on this host. bench/run.sh runs them and prints the table;
// they are never part of the pass/fail tests. Needs root (a PAM account, runuser, Xorg on :99).
//
//   plimo_bench start|footprint|load|slow [options]
//     --runs N            session starts per mode (start; default 5)
//     --mode-args "A B"   the second daemon column's extra options (start; default
//                         "-fast_start"), compared with the first; skipped when the daemon
//                         refuses them, none when empty
//     --idle S            seconds of each footprint window (default 60)
//     --sessions N        sessions in a row for the growth check (default 50)
//     --duration S        seconds of each wrk run (default 10)
//     --trace             the first start's log records with their times, on standard error
//
// Every result is printed as a Markdown table row: benchmark | measure | result | reference |
// ratio | goal.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/process.h"
#include "support/daemon.h"
#include "support/pam_account.h"
#include "support/plimo_server_fixture.h"
#include "support/processes.h"
#include "support/session_suite.h"
#include "support/status_socket.h"
#include "support/system_bus.h"
#include "support/temp_dir.h"

namespace plimo::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace plimo::testing;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "plimobench";
constexpr char kDesktop[] = "xfce4-session";
// The lock, socket and configuration files of display :99. Prepare removes them once it knows that
// no X server uses the display, and each Clean that has an account removes them again.
constexpr char kLock[] = "/tmp/.X99-lock";
constexpr char kXSocket[] = "/tmp/.X11-unix/X99";
constexpr char kDummyConf[] = "/tmp/plimo-launcher-xorg.conf";
constexpr auto kTeardownLimit = 30s;

// Fractional milliseconds on the steady clock, so a change of the system time does not distort a
// measurement.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void row(const std::string& bench, const std::string& what, const std::string& result,
         const std::string& reference, const std::string& ratio, const std::string& goal) {
  fmt::print("| {} | {} | {} | {} | {} | {} |\n", bench, what, result, reference, ratio, goal);
  // Shows each row as soon as it is measured, even when standard output is a pipe or a file and
  // would be buffered.
  std::fflush(stdout);
}

// Goes to standard error, so standard output holds nothing but table rows.
void note(const std::string& text) {
  std::cerr << "bench: " << text << std::endl;
}

// 1500 against 2000 gives "0.75x". A reference of 0 or less, such as the median of a column in
// which no start succeeded, gives "-" instead of a division by zero.
std::string ratioText(double value, double reference) {
  if (reference <= 0) return "-";
  return fmt::format("{:.2f}x", value / reference);
}

struct Stats {
  double min = 0, median = 0, max = 0;
};

// Sorts its own copy, so the caller's order stays. The median is the element at size / 2: the
// third of 5 values, and also the third of 4, the upper of the two middle ones. No values give
// three zeros.
Stats statsOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Takes milliseconds and prints seconds: 6600 becomes 6.60.
std::string secs(const Stats& s) {
  return fmt::format("{:.2f} / {:.2f} / {:.2f} s", s.min / 1000, s.median / 1000, s.max / 1000);
}

// ---- a raw HTTP/1.1 client: no program start in the measured time ----

struct Answer {
  int status = 0;  // 0: no answer
  double ms = 0;
};

// send may take only part of the data, so the loop goes on from `done` until all of it is out.
// MSG_NOSIGNAL turns a connection closed by the other side into a false result instead of a
// SIGPIPE.
bool sendAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // A signal interrupted the call before anything was sent; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends one request on a new connection and reads the answer's head and body.
Answer exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  // The clock starts before the connect, so `ms` covers connecting, sending and reading the
  // answer.
  const auto t0 = Clock::now();
  Answer answer;
  int fd = ConnectTcp(port);
  if (fd < 0) return answer;
  // Sends the small request at once instead of holding it back to be joined with later data.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!sendAll(fd, request)) {
    ::close(fd);
    return answer;
  }
  std::string in;
  // npos means "not known yet" for both: where the head ends, and how many bytes the whole answer
  // has.
  size_t headEnd = std::string::npos, want = std::string::npos;
  const auto deadline = t0 + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The deadline can pass between the loop's test and this line. poll takes a negative timeout
    // as no limit, so the wait is rounded up and kept at 1 ms or more.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A timeout or an error goes back to the loop's test, which ends the wait once the deadline
    // has passed.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // Searches everything received so far, so a blank line split between two reads is still found.
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, headEnd);
      // Header names may come in any case, so the search runs on a lowercase copy.
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      size_t at = head.find("content-length:");
      // The 4 is the blank line after the head and the 15 the length of "content-length:". A head
      // of 80 bytes with a length of 19 wants 80 + 4 + 19 = 103 bytes. Without the header the
      // answer counts as complete at the end of its head.
      want = headEnd + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
    }
    if (want != std::string::npos && in.size() >= want) break;
  }
  ::close(fd);
  // In "HTTP/1.1 404" the status is the three characters from offset 9, hence the 12 bytes needed.
  // Without a complete head the status stays 0.
  if (headEnd != std::string::npos && in.size() >= 12) {
    answer.status = std::atoi(in.substr(9, 3).c_str());
    answer.ms = msSince(t0);
  }
  return answer;
}

// Content-Length is the body's size in bytes, and "Connection: close" fits exchange, which uses
// each connection once.
std::string post(const std::string& target, const std::string& body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      target, body.size(), body);
}

// ---- the daemon's own use of the machine ----

struct Sample {
  long rssAnonKb = 0;
  long vmRssKb = 0;
  long threads = 0;
  long fds = 0;
  long ticks = 0;  // user + system, all threads
};

// Looks for the name between a line break and a colon, so a longer name that ends the same way
// does not match. The 2 skips those two characters; atol then passes over the blanks and stops at
// the unit. A missing field gives -1.
long statusField(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + name.size() + 2);
}

Sample sampleOf(pid_t pid) {
  Sample s;
  // The added line break lets statusField find a field on the first line too.
  const std::string status = "\n" + ReadFile(fmt::format("/proc/{}/status", pid));
  s.rssAnonKb = statusField(status, "RssAnon");
  s.vmRssKb = statusField(status, "VmRSS");
  s.threads = statusField(status, "Threads");
  std::error_code ec;
  // Uses the forms that report errors through `ec`: a folder that cannot be opened gives the end
  // iterator, and the count stays 0.
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the split
  // begins after the last ')' and the space behind it.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  // fields[0] is the state, field 3 of the line, so field n is at index n - 3: 14 at 11 and 15 at
  // 12.
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // After the name: state is field 3, utime 14 and stime 15.
  if (fields.size() > 12) s.ticks = std::stol(fields[11]) + std::stol(fields[12]);
  return s;
}

// 3584 KiB become "3.50 MiB".
std::string mib(long kb) { return fmt::format("{:.2f} MiB", static_cast<double>(kb) / 1024); }

// ---- the host: account, streaming server, display :99 ----

class RuntimeDir {
 public:
  explicit RuntimeDir(uid_t uid) : path_(fmt::format("/run/user/{}", uid)) {
    std::error_code ec;
    // Both flags are set before anything is created, so the destructor removes only what this
    // object made and leaves a folder that was there already.
    madeParent_ = !fs::exists(path_.parent_path());
    made_ = !fs::exists(path_);
    fs::create_directories(path_, ec);
    [[maybe_unused]] int rc = ::chown(path_.c_str(), uid, uid);
    ::chmod(path_.c_str(), 0700);
  }
  ~RuntimeDir() {
    std::error_code ec;
    if (made_) fs::remove_all(path_, ec);
    // fs::remove deletes a folder only when it is empty, so the parent stays if something else has
    // been put into it meanwhile.
    if (madeParent_) fs::remove(path_.parent_path(), ec);
  }

 private:
  fs::path path_;
  bool made_ = false;
  bool madeParent_ = false;
};

// Reading skips the blanks in front of the number; a text without a number gives 0, which Prepare
// takes as no owner.
pid_t lockPid() {
  std::istringstream lock(ReadFile(kLock));
  long pid = 0;
  lock >> pid;
  return static_cast<pid_t>(pid);
}

// A file that is not there is the normal case, so errors are dropped.
void removeXFiles() {
  std::error_code ec;
  for (const char* path : {kLock, kXSocket, kDummyConf}) fs::remove(path, ec);
}

void stopXServers() {
  for (pid_t pid : XServersOn99()) {
    const ProcessRef ref = RefOf(pid);
    ::kill(pid, SIGTERM);
    // Each server gets up to 10 s to leave after SIGTERM before it is killed. They are handled one
    // after the other, so the waits add up.
    if (!Eventually([&] { return !Running(ref); }, 10s)) ::kill(pid, SIGKILL);
  }
}

// Owns what a session needs and the daemon under test, for as long as one run of the program.
// Prepare comes first, then StartDaemon; Count, WaitCount, the log readers and Pid go through
// daemon_ without a check, so they need a start that succeeded. Not copyable, as two copies would
// both tear down the same account and display.
class Host {
 public:
  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Everything a session needs; the reason when something is missing.
  std::string Prepare() {
    // This and the display checks below come before the first change, so a refused host is left as
    // it was.
    if (::geteuid() != 0) return "needs root (PAM account, runuser, Xorg)";
    if (!XServersOn99().empty()) return "display :99 is in use";
    // Only a live Xorg behind the lock stops the run; a lock left by a server that has ended is
    // removed below.
    if (pid_t other = lockPid(); other > 0 && ProcName(other) == "Xorg") {
      return "display :99 is locked by a running Xorg";
    }
    removeXFiles();
    std::random_device rd;
    password_ = fmt::format("Bench-{:x}{:x}-Pw", rd(), rd());
    if (Error err = pam_.Ensure()) return err.Text();
    if (Error err = account_.Create(password_)) return err.Text();
    // A command that cannot be run counts as uid 0, which the next line turns away. This uid later
    // decides which processes Clean ends, so root's must not get in.
    uid_ = static_cast<uid_t>(std::stoul(
        RunCommand({.argv = {"id", "-u", kUser}}).value_or(CommandResult{.out = "0"}).out));
    if (uid_ == 0) return "no account entry for the bench user";
    runtime_.emplace(uid_);
    if (std::string bus = EnsureSystemBus(); !bus.empty()) return bus;
    ::chmod(dir_.Path().c_str(), 0755);
    if (Error err = server_.Install(socketPath(), PlimoServerMode::Ready)) return err.Text();
    return "";
  }

  ~Host() {
    // Ends the daemon before the members are destroyed; the Clean after it serves the case where
    // no daemon was running and StopDaemon returned early.
    StopDaemon();
    Clean();
    removeXFiles();
  }

  // Starts the daemon; false when it does not come up (an option it refuses).
  bool StartDaemon(const std::vector<std::string>& extra, bool debug) {
    StopDaemon();
    // Made at the first start and kept, so later daemons on this host use the same pair.
    if (cert_.empty()) std::tie(cert_, key_) = MakeCertificate(dir_.Path());
    port_ = FreePort();
    std::vector<std::string> args = {"-addr",  fmt::format("127.0.0.1:{}", port_),
                                     "-tls_cert", cert_, "-tls_key", key_, "-socket",
                                     socketPath(), "-tls_off"};
    if (debug) args.push_back("-debug");
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_.emplace(Daemon::Options{.args = args});
    // Two signs of life are needed: the daemon's own notification within 10 s, and a port that
    // takes connections.
    if (!daemon_->WaitNotify(10s) || !WaitForPort(port_)) {
      note("the daemon did not start: " + daemon_->Stderr().substr(0, 400));
      // Without this a failed daemon would stay in daemon_ and be treated as a running one.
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

  void StopDaemon() {
    if (!daemon_) return;
    // Request bodies carry the password, so the daemon's output is searched for it while the
    // object that holds the output still exists.
    if (daemon_->Stdout().find(password_) != std::string::npos) note("the password reached the log");
    // The thread calls WaitNotify on daemon_, so it is stopped and joined before the reset below
    // destroys the daemon.
    if (drain_.joinable()) {
      drain_.request_stop();
      drain_.join();
    }
    daemon_.reset();
    Clean();
  }

  // Ends what a session left: the user's processes and the X server of :99.
  bool Clean() {
    // Before Prepare has found the account, uid_ is 0, and the sweep below would go for root's
    // processes.
    if (uid_ == 0) return true;
    const bool gone = Eventually(
        [&] {
          std::vector<ProcessRef> left = LiveProcessesOf(uid_);
          // Ends the programs first and the X servers after them; both lookups are then repeated,
          // so whatever appeared in between brings another round.
          if (!left.empty()) EndProcesses(left, 1s);
          stopXServers();
          return LiveProcessesOf(uid_).empty() && XServersOn99().empty();
        },
        kTeardownLimit);
    removeXFiles();
    return gone;
  }

  // Waits until the session's programs have gone by themselves; false after the limit.
  bool WaitSessionGone(std::chrono::milliseconds limit = kTeardownLimit) const {
    return Eventually([&] { return LiveProcessesOf(uid_).empty() && XServersOn99().empty(); },
                      limit);
  }

  std::string DesktopBody() const {
    return nlohmann::json{{"username", kUser}, {"password", password_}, {"width", 1600},
                          {"height", 900}, {"depth", 24}, {"desktop", kDesktop}}
        .dump();
  }
  std::string AppBody() const {
    return nlohmann::json{{"username", kUser}, {"password", password_}, {"app", "xterm"},
                          {"width", 1280}, {"height", 800}}
        .dump();
  }

  Answer Post(const std::string& target, const std::string& body,
              std::chrono::milliseconds limit = 90s) const {
    return exchange(port_, post(target, body), limit);
  }

  // Opens a new connection for each status and closes it on return. Success means only that the
  // text was written; the daemon's reaction has to be waited for separately.
  bool Report(const std::string& status) const {
    UniqueFd conn = ConnectUnix(socketPath());
    return conn.Valid() && WriteAll(conn, status);
  }

  size_t Count(const std::string& message) const {
    const std::string out = daemon_->Stdout();
    // With its quotes the needle matches the whole message of a compact JSON record, not a message
    // that has the text somewhere inside.
    const std::string needle = fmt::format("\"message\":\"{}\"", message);
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }

  // Waits until `message` has been written `count` times; the milliseconds since `t0`.
  std::optional<double> WaitCount(const std::string& message, size_t count, Clock::time_point t0,
                                  std::chrono::milliseconds limit = kTeardownLimit) const {
    // Polls every 10 ms, so the result can be late by about that much. Time that passed between
    // `t0` and the call uses up part of the limit.
    while (Clock::now() - t0 < limit) {
      if (Count(message) >= count) return msSince(t0);
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // The number of processes the last teardown found registered.
  size_t LastRegistered() const {
    size_t n = 0;
    for (const auto& r : daemon_->Records()) {
      if (r.value("message", "") == "Processes ids" && r.contains("processes")) {
        // Later records replace earlier ones, so the last teardown decides; no such record leaves
        // 0.
        n = r["processes"].size();
      }
    }
    return n;
  }

  size_t LogSize() const { return daemon_->Stdout().size(); }
  std::string LogFrom(size_t offset) const {
    std::string out = daemon_->Stdout();
    // substr throws for an offset beyond the end, so that case gives an empty string, as does an
    // offset right at the end.
    return offset < out.size() ? out.substr(offset) : std::string();
  }

  pid_t Pid() const { return daemon_->Pid(); }
  int Port() const { return port_; }
  uid_t Uid() const { return uid_; }

  // One session and its teardown; false when either fails.
  bool Session(const std::string& target, const std::string& body) {
    // Taken before the session starts; the teardown is then recognised by the total reaching one
    // more than this.
    const size_t closed = Count("session is closed");
    const Answer a = Post(target, body);
    if (a.status != 200) {
      note(fmt::format("POST {} answered {}", target, a.status));
      return false;
    }
    const auto t0 = Clock::now();
    if (!Report("USER_DISCONNECTED") || !WaitCount("session is closed", closed + 1, t0)) {
      note("no teardown after USER_DISCONNECTED");
      return false;
    }
    if (!WaitSessionGone()) {
      note("left as the user: " + Describe(LiveProcessesOf(uid_)));
      // The next session needs a free display and no old processes. What is left is ended here,
      // and the result stays true because the daemon did log its teardown.
      Clean();
    }
    return true;
  }

 private:
  std::string socketPath() const { return (dir_.Path() / "status.s").string(); }

  // Members are destroyed in reverse order, so this folder, which holds the certificate, the key
  // and the status socket, goes after all the others.
  TempDir dir_;
  PamServiceFile pam_;
  TestAccount account_{kUser};
  std::optional<RuntimeDir> runtime_;
  PlimoServerFixture server_;
  std::optional<Daemon> daemon_;
  std::jthread drain_;  // reads the notify socket while the daemon runs
  std::string password_, cert_, key_;
  uid_t uid_ = 0;
  int port_ = 0;
};

// Splits at white space only, so quotes do not keep words together: "-a -b" gives two options and
// an empty text none.
std::vector<std::string> splitArgs(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), {}};
}

struct Options {
  std::string bench;
  int runs = 5;
  std::string modeArgs = "-fast_start";
  int idle = 60;
  int sessions = 50;
  int duration = 10;
  bool trace = false;
};

// ---- 1. session start and teardown ----

// Pauses the start path sleeps through whatever the outside programs do (bench/README.md):
// desktop: four program starts of 1 s, four 400 ms steps, 1 s after the screen daemon shows;
// application: three program starts of 1 s and three 400 ms steps.
constexpr double kDesktopFixedMs = 4 * 1000 + 4 * 400 + 1000;
// 4200 ms, against 6600 ms for the desktop.
constexpr double kAppFixedMs = 3 * 1000 + 3 * 400;
// The status read waits 1 s after the accept; each registered process that still runs then
// costs one 400 ms pause after its SIGTERM.
constexpr double kStatusReadMs = 1000;
// With three registered processes the default teardown is expected to take 1000 + 3 * 400 = 2200
// ms.
constexpr double kTermPauseMs = 400;

// Median start times of one column, desktop and application.
struct StartMedians {
  // A kind in which no start succeeded keeps 0, which ratioText later shows as "-".
  double desktop = 0, application = 0;
};

// One column of starts. The default column is compared with the fixed pauses; another one
// (`baseline` set) with the default column's medians and the readiness mode's goals.
std::optional<StartMedians> startColumn(Host& host, const Options& opt, const std::string& mode,
                                        const std::vector<std::string>& extra,
                                        const std::optional<StartMedians>& baseline) {
  // The daemon's debug output is switched on for this benchmark alone. A mode it refuses becomes a
  // "skipped" row and an empty result, not a failed run.
  if (!host.StartDaemon(extra, true)) {
    row("start", mode, "skipped: the daemon refuses " + fmt::format("{}", fmt::join(extra, " ")),
        "-", "-", "-");
    return std::nullopt;
  }
  // What sets the two kinds of session apart, so one loop can measure both. `median` points to the
  // StartMedians field of the kind: this column's median is written through it and the baseline's
  // read through it.
  struct Kind {
    const char* name;
    const char* target;
    std::string body;
    double fixed;
    const char* goal;
    double StartMedians::* median;
    double fastGoalMs;
  };
  const Kind kinds[] = {{"desktop", "/auth", host.DesktopBody(), kDesktopFixedMs,
                         "overhead <= 300 ms", &StartMedians::desktop, 2000},
                        {"application", "/app", host.AppBody(), kAppFixedMs, "-",
                         &StartMedians::application, 1500}};
  StartMedians medians;
  for (const Kind& k : kinds) {
    std::vector<double> starts, teardowns, gone;
    double teardownRef = 0;
    for (int i = 0; i < opt.runs; ++i) {
      // Counted for each run anew, since the daemon and its log live on through all runs of the
      // column.
      const size_t closed = host.Count("session is closed");
      // With --trace, the first start's log records with the time each one showed up.
      std::jthread tracer;
      if (opt.trace && i == 0) {
        // `t0` is set as the thread is created, just before the POST. The printed times are when
        // the poll saw a record, about 2 ms late at most when the machine is not busy, and not
        // times from the record itself.
        tracer = std::jthread([&host, t0 = Clock::now()](std::stop_token stop) {
          size_t seen = host.LogSize();
          while (!stop.stop_requested()) {
            std::string out = host.LogFrom(seen);
            // Takes whole lines only. `seen` moves past each finished line, so a half-written last
            // line is read again from its start on the next pass.
            for (size_t end; (end = out.find('\n')) != std::string::npos; out.erase(0, end + 1)) {
              seen += end + 1;
              // Parsing without exceptions gives a discarded value for a line that is not JSON; it
              // is no object and is skipped.
              auto j = nlohmann::json::parse(out.substr(0, end), nullptr, false);
              if (!j.is_object()) continue;
              std::string msg = j.value("message", "");
              if (j.contains("error")) msg += " (" + j.value("error", "") + ")";
              std::cerr << fmt::format("  {:7.0f} ms  {}\n", msSince(t0), msg);
            }
            std::this_thread::sleep_for(2ms);
          }
        });
      }
      const Answer a = host.Post(k.target, k.body);
      // Ends the trace as soon as the answer is in, so it shows the start and not the teardown.
      if (tracer.joinable()) {
        tracer.request_stop();
        tracer.join();
      }
      if (a.status != 200) {
        note(fmt::format("{} start {} answered {}", k.name, i, a.status));
        // Clears what the failed start left, so the next run finds the display free. The run adds
        // no time, and the count in the row's label drops by one.
        host.Clean();
        continue;
      }
      starts.push_back(a.ms);
      const auto t0 = Clock::now();
      host.Report("USER_DISCONNECTED");
      auto closedMs = host.WaitCount("session is closed", closed + 1, t0);
      if (!closedMs) {
        note("no teardown after USER_DISCONNECTED");
        host.Clean();
        continue;
      }
      teardowns.push_back(*closedMs);
      // The readiness mode reads a status as soon as it is whole, without the second.
      teardownRef = (baseline ? 0 : kStatusReadMs) +
                    kTermPauseMs * static_cast<double>(host.LastRegistered());
      // Measured from the same `t0` as the teardown, so this time includes it. A session that had
      // to be ended by force adds no value here.
      if (host.WaitSessionGone()) gone.push_back(msSince(t0));
      // Runs even when the processes have gone by themselves, as it also removes the display's
      // files.
      host.Clean();
    }
    const Stats s = statsOf(starts);
    medians.*k.median = s.median;
    const std::string label = fmt::format("{} {} ({} runs)", mode, k.name, starts.size());
    if (baseline) {
      const double ref = (*baseline).*k.median;
      row("start", label + " POST to 200, min/med/max", secs(s),
          fmt::format("{:.2f} s default", ref / 1000), ratioText(s.median, ref),
          fmt::format("< {:.1f} s", k.fastGoalMs / 1000));
    } else {
      // The overhead is the median less the fixed pauses: 6850 ms for a desktop start gives 6850 -
      // 6600 = +250 ms.
      row("start", label + " POST to 200, min/med/max", secs(s),
          fmt::format("{:.2f} s fixed", k.fixed / 1000), ratioText(s.median, k.fixed),
          fmt::format("{}; overhead {:+.0f} ms", k.goal, s.median - k.fixed));
    }
    const Stats t = statsOf(teardowns);
    row("start", label + " USER_DISCONNECTED to \"session is closed\"", secs(t),
        fmt::format("{:.2f} s ({}{} x 0.4 s)", teardownRef / 1000, baseline ? "" : "1 s + ",
                    host.LastRegistered()),
        ratioText(t.median, teardownRef), "-");
    const Stats g = statsOf(gone);
    row("start", label + " USER_DISCONNECTED to no process left", secs(g), "-", "-", "-");
  }
  host.StopDaemon();
  return medians;
}

// The second column is measured against the medians of the first, so it runs only when the default
// daemon came up and there are options to try. The options also serve as its label.
int benchStart(Host& host, const Options& opt) {
  const auto baseline = startColumn(host, opt, "default", {}, std::nullopt);
  if (baseline && !opt.modeArgs.empty())
    startColumn(host, opt, opt.modeArgs, splitArgs(opt.modeArgs), baseline);
  return 0;
}

// ---- 2. footprint ----

struct Window {
  Sample end;
  double ticksPerMin = 0;
};

// Sleeps through the window without touching the daemon, so the measuring adds no load of its own
// between the two samples.
Window watch(pid_t pid, int seconds) {
  const Sample a = sampleOf(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Window w{.end = sampleOf(pid)};
  // The tick difference is brought to a minute: 5 ticks in 30 s give 10.0.
  w.ticksPerMin = static_cast<double>(w.end.ticks - a.ticks) * 60.0 / seconds;
  return w;
}

// Memory is set against 4096 KiB, the 4 MiB goal, so 3072 KiB show as "0.75x".
void footprintRows(const std::string& when, const Window& w, const char* tickGoal) {
  row("footprint", when + ": RssAnon (VmRSS)",
      fmt::format("{} ({})", mib(w.end.rssAnonKb), mib(w.end.vmRssKb)), "4 MiB goal",
      ratioText(static_cast<double>(w.end.rssAnonKb), 4096), "<= 1.00x");
  row("footprint", when + ": CPU ticks/min, threads, fds",
      fmt::format("{:.1f}, {}, {}", w.ticksPerMin, w.end.threads, w.end.fds), "-", "-", tickGoal);
}

// Three windows on a single daemon: at rest, beside a connected session, and after the session
// loop. An early return leaves the teardown to the Host's destructor.
int benchFootprint(Host& host, const Options& opt) {
  if (!host.StartDaemon({}, false)) return 1;
  const pid_t pid = host.Pid();
  std::this_thread::sleep_for(2s);
  footprintRows("idle after start", watch(pid, opt.idle), "0 ticks/min");

  if (host.Post("/app", host.AppBody()).status != 200) {
    note("the application session did not start");
    return 1;
  }
  host.Report("USER_CONNECTED");
  std::this_thread::sleep_for(2s);
  footprintRows("application session, user connected", watch(pid, opt.idle), "-");
  const size_t closed = host.Count("session is closed");
  host.Report("USER_DISCONNECTED");
  host.WaitCount("session is closed", closed + 1, Clock::now());
  // Programs still there after the limit are ended, so that the loop below starts on a free
  // display.
  if (!host.WaitSessionGone()) host.Clean();

  std::this_thread::sleep_for(2s);
  // One session has already come and gone, so one-time setup is part of this baseline and not of
  // the growth.
  const Sample before = sampleOf(pid);
  int done = 0;
  const auto t0 = Clock::now();
  // Growth that goes on with every session is a leak; growth that levels off is the allocator's.
  for (int i = 0; i < opt.sessions; ++i) {
    done += host.Session("/app", host.AppBody()) ? 1 : 0;
    // At most a handful of progress notes: 50 sessions make a step of 12. For 1 to 3 sessions the
    // quotient is 0, and the lower bound of 1 prevents a remainder by zero.
    if ((i + 1) % std::max(1, opt.sessions / 4) == 0) {
      note(fmt::format("after {} sessions: RssAnon {} KiB", i + 1, sampleOf(pid).rssAnonKb));
    }
  }
  note(fmt::format("{} of {} sessions in {:.0f} s", done, opt.sessions, msSince(t0) / 1000));
  std::this_thread::sleep_for(2s);
  // The end sample of this window is the "after" side of the growth rows, so the daemon has had
  // the whole window to settle.
  const Window after = watch(pid, opt.idle);
  footprintRows(fmt::format("idle after {} more sessions", done), after, "0 ticks/min");
  row("footprint", fmt::format("growth over {} sessions: RssAnon", done),
      fmt::format("{:+} KiB ({} -> {})", after.end.rssAnonKb - before.rssAnonKb,
                  mib(before.rssAnonKb), mib(after.end.rssAnonKb)),
      "before the run", ratioText(static_cast<double>(after.end.rssAnonKb), before.rssAnonKb),
      "no growth beyond noise");
  row("footprint", fmt::format("growth over {} sessions: threads, fds", done),
      fmt::format("{} -> {}, {} -> {}", before.threads, after.end.threads, before.fds,
                  after.end.fds),
      "before the run",
      fmt::format("{}, {}", ratioText(after.end.threads, before.threads),
                  ratioText(after.end.fds, before.fds)),
      "1.00x");
  host.StopDaemon();
  return 0;
}

// ---- 3. error answers under load ----

struct WrkResult {
  double rps = 0;
  double p99ms = 0;
  double p50ms = 0;
  std::string errors;  // wrk's socket errors
  bool ok = false;
};

// The order of the tests matters, because "us" and "ms" end in "s" too: "850us" gives 0.85,
// "4.10ms" 4.1 and "1.20s" 1200.
double toMs(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

WrkResult runWrk(int port, const std::string& path, int duration,
                 const std::optional<std::string>& script) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c64", fmt::format("-d{}s", duration),
                                   "--latency"};
  if (script) argv.insert(argv.end(), {"-s", *script});
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, path));
  WrkResult r;
  auto run = RunCommand({.argv = argv});
  // A wrk that cannot be run gives a result of zeros, and the ratio of its round becomes 0.
  if (!run) {
    note("wrk: " + run.error().Text());
    return r;
  }
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, second;
    // The lines of interest start with a label and its value, such as "99%" and "4.10ms"; the
    // first two words are enough to pick them out.
    words >> first >> second;
    if (first == "50%") r.p50ms = toMs(second);
    if (first == "99%") r.p99ms = toMs(second);
    if (first == "Requests/sec:") r.rps = std::atof(second.c_str()), r.ok = true;
    // Every answer measured here is an error status, so only socket errors are worth a note.
    if (first == "Socket") r.errors += line.substr(line.find_first_not_of(' ')) + "; ";
  }
  return r;
}

class Nginx {
 public:
  // A fixed 404 on a loopback port, one worker, nothing logged.
  bool Start() {
    port_ = FreePort();
    // In the format text, doubled braces stand for the single ones nginx needs; {0} is the
    // temporary folder and {1} the port.
    WriteFile(dir_ / "nginx.conf",
              fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{1};
    location / {{ return 404 "404 page not found\n"; }}
  }}
}}
)",
                          dir_.Path().string(), port_));
    // The configuration says "daemon off", so nginx stays this child and the guard holds the pid
    // of the real server.
    auto pid = Spawn({.path = "/usr/sbin/nginx",
                      .argv = {"nginx", "-p", dir_.Path().string(), "-e",
                               (dir_ / "error.log").string(), "-c", (dir_ / "nginx.conf").string()}});
    if (!pid) return false;
    // Takes charge of the process before the wait for its port, so nginx is also ended when the
    // port never opens.
    guard_.emplace(*pid);
    return WaitForPort(port_);
  }
  int Port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<ChildGuard> guard_;  // ends nginx and its worker
};

// The machine's speed moves by 20-30 % from one run to the next here, so nginx and the daemon
// take turns, and each ratio is the daemon's rate over the nginx run just before it.
constexpr int kLoadRounds = 5;

// Two runs made one right after the other, so that their ratio depends little on slower changes in
// the machine's speed.
struct LoadPair {
  WrkResult ref, daemon;
  // 0 when the reference run gave no rate, which sorts such a round to the low end.
  double Ratio() const { return ref.rps > 0 ? daemon.rps / ref.rps : 0; }
};

std::string wrkText(const WrkResult& r) {
  return fmt::format("{:.0f} req/s, p50 {:.2f} ms, p99 {:.2f} ms{}", r.rps, r.p50ms, r.p99ms,
                     r.errors.empty() ? "" : "; " + r.errors);
}

// The rounds' pair with the median ratio, shown with every round's ratio.
void loadRows(const std::string& what, std::vector<LoadPair> pairs) {
  // Sorting whole pairs keeps the rates and latencies of one round together. Of 5 rounds the pair
  // at index 2 is shown, and the list of ratios comes out in ascending order, not in the order
  // they were run.
  std::ranges::sort(pairs, {}, &LoadPair::Ratio);
  const LoadPair& mid = pairs[pairs.size() / 2];
  std::string ratios;
  for (const LoadPair& p : pairs)
    ratios += fmt::format("{}{:.2f}x", ratios.empty() ? "" : ", ", p.Ratio());
  row("load", fmt::format("{}, 64 connections (median of {} rounds)", what, pairs.size()),
      wrkText(mid.daemon), fmt::format("nginx {}", wrkText(mid.ref)),
      fmt::format("{:.2f}x (rounds: {})", mid.Ratio(), ratios), ">= 0.80x, p99 <= 5 ms");
}

int benchLoad(Host& host, const Options& opt) {
  Nginx nginx;
  if (!nginx.Start()) {
    note("nginx did not start");
    return 1;
  }
  if (!host.StartDaemon({}, false)) return 1;
  auto rounds = [&](const std::string& path, const std::optional<std::string>& script) {
    std::vector<LoadPair> pairs(kLoadRounds);
    for (LoadPair& p : pairs) {
      // The reference stays a plain GET answered with 404, also when the daemon is measured with
      // the POST script.
      p.ref = runWrk(nginx.Port(), "/missing", opt.duration, std::nullopt);
      p.daemon = runWrk(host.Port(), path, opt.duration, script);
    }
    return pairs;
  };
  loadRows("daemon 404", rounds("/missing", std::nullopt));

  TempDir scripts;
  const std::string lua = (scripts / "post.lua").string();
  // wrk sends GET requests by default; this script makes each one a POST with a JSON body.
  WriteFile(lua,
            "wrk.method = \"POST\"\n"
            "wrk.body = '{\"username\":\"nobody\",\"password\":\"x\"}'\n"
            "wrk.headers[\"Content-Type\"] = \"application/json\"\n");
  host.Report("USER_CONNECTED");
  // The report returns before the daemon has taken it in. Only a 409 shows that the state has
  // changed, and measuring earlier would mix in other answers.
  if (!Eventually([&] { return host.Post("/auth", "{}", 5s).status == 409; }, 10s)) {
    note("USER_CONNECTED did not turn requests away");
    return 1;
  }
  loadRows("daemon 409 (user connected)", rounds("/auth", lua));
  host.Report("USER_DISCONNECTED");
  host.StopDaemon();
  return 0;
}

// ---- 4. slow clients ----

// Probes the daemon every 100 ms for `span` with a 404 and a 400 (a body without a password):
// the answer times in milliseconds.
std::vector<double> probe(const Host& host, std::chrono::milliseconds span,
                          const std::function<void()>& between) {
  std::vector<double> times;
  const auto end = Clock::now() + span;
  // The time is tested between rounds only, so a round that has begun is finished and may run past
  // the end.
  while (Clock::now() < end) {
    for (const std::string& req :
         {std::string("GET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
          post("/auth", "{}")}) {
      const Answer a = exchange(host.Port(), req, 5s);
      // A request without an answer counts as the full 5 s limit, so it raises the maximum instead
      // of vanishing from the figures.
      times.push_back(a.status != 0 ? a.ms : 5000.0);
    }
    // Runs on the probing thread, so the callback needs no locking, but a slow probe also delays
    // it.
    if (between) between();
    std::this_thread::sleep_for(100ms);
  }
  return times;
}

int benchSlow(Host& host, const Options&) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The slow clients take up to 1500 descriptors in this process and as many in the daemon. The
  // limit is raised before StartDaemon because a child inherits it, and only as far as the hard
  // limit allows.
  if (lim.rlim_cur < 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (!host.StartDaemon({}, false)) return 1;
  // The same probes on the same daemon before any slow client is there, as the reference for the
  // loaded run.
  const Stats calm = statsOf(probe(host, 2s, nullptr));

  // 500 that trickle their header a byte a second, 500 that never send, 500 that trickle a
  // POST body: all inside the 10 s limits while the probes run.
  std::vector<int> headerSlow, silent, bodySlow;
  // Stops at the first connection that fails, so a list may end up shorter than `n`; the note and
  // the rows print the real sizes.
  auto open = [&](std::vector<int>& into, int n, const std::string& first) {
    for (int i = 0; i < n; ++i) {
      int fd = ConnectTcp(host.Port());
      if (fd < 0) break;
      if (!first.empty()) sendAll(fd, first);
      into.push_back(fd);
    }
  };
  const auto t0 = Clock::now();
  open(headerSlow, 500, "GET /slow HTTP/1.1\r\n");
  open(silent, 500, "");
  // Announces 200 body bytes. At one a second, the 7 s of probing deliver only a few, so the
  // request stays unfinished throughout.
  open(bodySlow, 500,
       "POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 200\r\n\r\n");
  note(fmt::format("{} + {} + {} slow connections open in {:.0f} ms", headerSlow.size(),
                   silent.size(), bodySlow.size(), msSince(t0)));
  auto last = Clock::now();
  auto trickle = [&] {
    // Called after every probe round, about each 100 ms, but lets a byte out only once a second.
    if (Clock::now() - last < 1s) return;
    last = Clock::now();
    // An "X" without a line break keeps the header line open. Failed sends are ignored, so a
    // connection the daemon has closed does not stop the others.
    for (int fd : headerSlow) sendAll(fd, "X");
    for (int fd : bodySlow) sendAll(fd, " ");
  };
  std::vector<double> times = probe(host, 7s, trickle);
  // The first probe meets the daemon right after the burst of new connections, so it is shown on
  // its own.
  const double first = times.empty() ? 0 : times.front();
  const Stats loaded = statsOf(times);
  // Read before the slow connections are closed below, so that they are part of the number.
  const long fds = sampleOf(host.Pid()).fds;
  for (auto* list : {&headerSlow, &silent, &bodySlow}) {
    for (int fd : *list) ::close(fd);
  }
  row("slow", "another client's answer, no slow clients (reference), min/med/max",
      fmt::format("{:.1f} / {:.1f} / {:.1f} ms", calm.min, calm.median, calm.max), "-", "1.00x",
      "-");
  // The label carries the connections really opened and the daemon's descriptors, which shows
  // whether it was holding them during the probes.
  row("slow",
      fmt::format("another client's answer beside {} + {} + {} slow connections ({} daemon fds)",
                  headerSlow.size(), silent.size(), bodySlow.size(), fds),
      fmt::format("{:.1f} / {:.1f} / {:.1f} ms (first {:.1f} ms)", loaded.min, loaded.median,
                  loaded.max, first),
      fmt::format("{:.1f} ms", calm.median), ratioText(loaded.median, calm.median),
      "max < 100 ms");
  host.StopDaemon();
  return 0;
}

}  // namespace
}  // namespace plimo::bench

int main(int argc, char** argv) {
  using namespace plimo::bench;
  Options opt;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    // Takes the next argument and moves `i` past it, so a value such as "-fast_start" is not read
    // as an option of its own.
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
    } else if (opt.bench.empty() && !args[i].starts_with("-")) {
      // The first word without a dash names the benchmark; a second one falls through to the usage
      // text.
      opt.bench = args[i];
    } else {
      std::cerr << "usage: plimo_bench start|footprint|load|slow [--runs N] [--mode-args \"...\"]"
                   " [--idle S] [--sessions N] [--duration S]\n";
      return 2;
    }
  }
  // A write to a closed socket or pipe then fails with an error instead of ending the program
  // before the Host has cleaned up.
  std::signal(SIGPIPE, SIG_IGN);
  Host host;
  if (std::string why = host.Prepare(); !why.empty()) {
    std::cerr << "bench: " << why << "\n";
    return 1;
  }
  // Each branch returns from main, which destroys `host` and so undoes the setup whatever the
  // result.
  if (opt.bench == "start") return benchStart(host, opt);
  if (opt.bench == "footprint") return benchFootprint(host, opt);
  if (opt.bench == "load") return benchLoad(host, opt);
  if (opt.bench == "slow") return benchSlow(host, opt);
  std::cerr << "bench: unknown benchmark " << opt.bench << "\n";
  return 2;
}
