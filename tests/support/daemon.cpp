/*
 * Runs the built launcher as a child process and gives tests the means to watch and talk to it.
 * The Daemon constructor binds the notify socket before spawning, so the child's first datagram
 * has somewhere to go, and sends the child's output to files that Records and WaitForMessage read
 * again on each call. WaitExit stores the reaped status, and the destructor uses it to decide
 * whether there is still a process to kill. The free functions pick a port, make a certificate,
 * and speak HTTP or plain TCP to 127.0.0.1.
 */
#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "runtime/process.h"
#include "support/processes.h"

namespace plimo::testing {

NotifyReceiver::NotifyReceiver(const std::filesystem::path& dir, bool abstract) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len;
  if (abstract) {
    std::string name = "plimo-test-notify-" + std::to_string(::getpid()) + "-" +
                       std::to_string(std::random_device{}());
    address_ = "@" + name;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // An abstract address starts with a zero byte and its name runs to the length passed to bind,
    // so the length must stop at the last character: for a 30-byte name, the offset of sun_path
    // plus 31. With sizeof addr the trailing zeros would belong to the name, and a sender using
    // the exact name would not reach it.
    len = offsetof(sockaddr_un, sun_path) + 1 + name.size();
  } else {
    address_ = (dir / "notify.sock").string();
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    len = sizeof addr;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("bind notify socket failed");
  }
}

NotifyReceiver::~NotifyReceiver() { ::close(fd_); }

std::optional<std::string> NotifyReceiver::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// The daemon's network worker runs as its own account: made here when the host (or the
// lane's copy of /etc) lacks it, as the package would make it.
void ensureWorkerAccount() {
  if (::getpwnam("plimo-net") != nullptr) return;
  auto made = RunCommand({.argv = {"bash", PLIMO_SOURCE_DIR "/scripts/worker-account.sh"}});
  if (!made) throw std::runtime_error("worker account: " + made.error().Text());
}

}  // namespace

Daemon::Daemon(Options options) {
  if (::geteuid() == 0) ensureWorkerAccount();
  if (options.notify) notify_.emplace(dir_.Path());
  std::vector<std::string> env;
  for (const std::string& e : CurrentEnvironment()) {
    std::string name = e.substr(0, e.find('='));
    // Inherited copies of these names are dropped so the child sees only what the test chose: the
    // host's own values must not leak in, and a name also given in options.env would otherwise
    // appear twice.
    bool drop = name == "NOTIFY_SOCKET" || name == "PLIMO_LAUNCHER_ADDR" ||
                std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end();
    for (const auto& [k, v] : options.env) drop = drop || k == name;
    if (!drop) env.push_back(e);
  }
  for (const auto& [k, v] : options.env) env.push_back(std::string(k).append("=").append(v));
  if (notify_) env.push_back("NOTIFY_SOCKET=" + notify_->Address());

  std::vector<std::string> argv = {PLIMO_LAUNCHER_BIN};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto pid = Spawn(
      {.path = PLIMO_LAUNCHER_BIN, .argv = argv, .env = env, .stdoutFd = out, .stderrFd = err});
  ::close(out);
  ::close(err);
  // Checked only after both descriptors are closed, so a failed spawn does not leave them open in
  // the test process.
  if (!pid) throw std::runtime_error("spawn daemon: " + pid.error().Text());
  pid_ = *pid;
}

Daemon::~Daemon() {
  // A stored status means the child has been reaped and its pid may already belong to another
  // process, so nothing may be signalled through it.
  if (status_) return;
  // Taken first: once the daemon is gone its programs belong to init and can no longer be
  // told from the host's.
  std::vector<ProcessRef> programs = Descendants(pid_);
  ::kill(pid_, SIGKILL);
  WaitExit(5s);
  EndProcesses(programs);
}

std::optional<std::string> Daemon::WaitNotify(std::chrono::milliseconds timeout) {
  if (!notify_) return std::nullopt;
  return notify_->Receive(timeout);
}

void Daemon::Signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; a later waitpid would fail, so repeated calls answer from the
  // stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Signal deaths map below -1 to stay apart from exit codes 0 to 255: exit 3 gives 3, SIGKILL
      // (9) gives -10.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1 - WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Daemon::Stdout() const { return ReadFile(dir_ / "stdout"); }
std::string Daemon::Stderr() const { return ReadFile(dir_ / "stderr"); }

std::vector<nlohmann::json> Daemon::Records(bool fromStderr) const {
  std::vector<nlohmann::json> out;
  std::istringstream in(fromStderr ? Stderr() : Stdout());
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions lets a line that is not JSON, such as a record the daemon has
    // only half written, be skipped; a later call reads the file afresh and can find it whole.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

bool Daemon::WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : Records()) {
      if (r.value("message", "") == message) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which makes the kernel choose an unused one; getsockname then
  // reads the choice back. A failed bind gives 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::pair<std::string, std::string> MakeCertificate(const std::filesystem::path& dir) {
  std::string cert = (dir / "server.crt").string(), key = (dir / "server.key").string();
  auto r = RunCommand({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                                "subjectAltName=DNS:localhost,IP:127.0.0.1"}});
  if (!r) throw std::runtime_error("openssl: " + r.error().Text());
  return {cert, key};
}

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

HttpReply HttpRequest(const std::string& method, int port, const std::string& target,
                      const std::optional<std::string>& body, bool tls,
                      std::chrono::seconds timeout) {
  std::string url = fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", port, target);
  // The -i option puts the response head ahead of the body in curl's output, which the parsing
  // below relies on. The empty Expect header keeps curl from asking for a 100 Continue, whose
  // interim head would be taken for the real one.
  std::vector<std::string> argv = {"curl", "-s",     "-i",         "-k",
                                   "-X",   method,   "--max-time", std::to_string(timeout.count()),
                                   "-H",   "Expect:"};
  Command cmd;
  if (body) {
    argv.insert(argv.end(), {"--data-binary", "@-", "-H", "Content-Type: application/json"});
    cmd.input = *body;
  }
  argv.push_back(url);
  cmd.argv = argv;
  HttpReply reply;
  auto r = RunCommand(cmd);
  if (!r) return reply;
  const std::string& out = r->out;
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::istringstream head(out.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at index 9, after the eight-character version and a
  // blank; twelve characters are the least that hold it.
  if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the newline, leaving the carriage return on each line but the last, which
    // ended where the head was cut.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  reply.body = out.substr(end + 4);
  return reply;
}

int ConnectTcp(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    // The port stays 0, so the kernel picks the source port and only the address is fixed.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (int fd = ConnectTcp(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace plimo::testing
