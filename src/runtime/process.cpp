#include "runtime/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/unique_fd.h"

extern char** environ;

namespace plimo {
namespace {

struct CStrings {
  explicit CStrings(const std::vector<std::string>& strings) {
    for (const auto& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

std::expected<std::pair<UniqueFd, UniqueFd>, Error> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads from the capture pipes and feeds standard input until all are closed.
void Pump(UniqueFd& in, std::string_view input, UniqueFd& out, std::string& out_text, UniqueFd& err,
          std::string& err_text) {
  size_t written = 0;
  if (in.Valid()) ::fcntl(in.Get(), F_SETFL, O_NONBLOCK);
  while (in.Valid() || out.Valid() || err.Valid()) {
    pollfd fds[3];
    int n = 0;
    auto add = [&](UniqueFd& fd, short events) {
      if (fd.Valid()) fds[n++] = pollfd{fd.Get(), events, 0};
    };
    add(in, POLLOUT);
    add(out, POLLIN);
    add(err, POLLIN);
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (in.Valid() && fds[i].fd == in.Get()) {
        ssize_t w = ::write(in.Get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.Reset();
        continue;
      }
      UniqueFd& fd = (out.Valid() && fds[i].fd == out.Get()) ? out : err;
      std::string& text = (&fd == &out) ? out_text : err_text;
      char buf[4096];
      ssize_t r = ::read(fd.Get(), buf, sizeof buf);
      if (r > 0) {
        text.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    }
  }
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::expected<pid_t, Error> Spawn(const SpawnOptions& opts) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  // The daemon blocks and ignores signals for itself; a child starts clean.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  if (opts.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, opts.stdin_fd, 0);
  if (opts.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, opts.stdout_fd, 1);
  if (opts.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, opts.stderr_fd, 2);
  // Libraries open descriptors without close-on-exec (Asio's sockets among them): a child must
  // never inherit the daemon's listener or a client's connection. After the dup2 actions, whose
  // sources may lie above 2.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return std::unexpected(SysError(fmt::format("fork/exec {}", opts.path), rc));
  }

  CStrings argv(opts.argv);
  std::vector<std::string> own_env;
  if (opts.env.empty()) own_env = CurrentEnvironment();
  CStrings envp(opts.env.empty() ? own_env : opts.env);

  pid_t pid = 0;
  const bool search = opts.path.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, opts.path.c_str(), &actions, &attr, argv.ptrs.data(),
                                   envp.ptrs.data())
                  : ::posix_spawn(&pid, opts.path.c_str(), &actions, &attr, argv.ptrs.data(),
                                  envp.ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (search && rc == ENOENT) {
      return std::unexpected(Errorf("exec: \"{}\": executable file not found in $PATH", opts.path));
    }
    return std::unexpected(SysError(fmt::format("fork/exec {}", opts.path), rc));
  }
  return pid;
}

Error StatusError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return {};
    return Errorf("exit status {}", code);
  }
  if (WIFSIGNALED(wait_status)) {
    const char* name = sigdescr_np(WTERMSIG(wait_status));
    return Errorf("signal: {}", name ? name : std::to_string(WTERMSIG(wait_status)));
  }
  return Errorf("wait status {}", wait_status);
}

Error WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  return StatusError(status);
}

Error RunToEnd(std::vector<std::string> argv, Output output) {
  std::expected<CommandResult, Error> r =
      RunCommand({.argv = std::move(argv), .out = output, .err = output});
  return r ? Error{} : r.error();
}

Error RunCommandWithOutput(const Command& cmd, CommandResult& output) {
  output = {};
  if (cmd.argv.empty()) return New("exec: no command");

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (cmd.input) {
    auto p = MakePipe();
    if (!p) return p.error();
    std::tie(in_r, in_w) = std::move(*p);
  }
  if (cmd.out == Output::Capture) {
    auto p = MakePipe();
    if (!p) return p.error();
    std::tie(out_r, out_w) = std::move(*p);
  }
  if (cmd.err == Output::Capture) {
    auto p = MakePipe();
    if (!p) return p.error();
    std::tie(err_r, err_w) = std::move(*p);
  }
  auto stream_fd = [&](Output mode, const UniqueFd& pipe_w) {
    switch (mode) {
      case Output::Inherit:
        return -1;
      case Output::Capture:
        return pipe_w.Get();
      case Output::Discard:
        return devnull.Get();
      case Output::Merge:
        return -1;
    }
    return -1;
  };

  SpawnOptions opts;
  opts.path = cmd.argv.front();
  opts.argv = cmd.argv;
  opts.env = cmd.env;
  opts.new_session = cmd.new_session;
  opts.stdin_fd = cmd.input ? in_r.Get() : devnull.Get();
  opts.stdout_fd = stream_fd(cmd.out, out_w);
  opts.stderr_fd = stream_fd(cmd.err, err_w);
  if (cmd.err == Output::Merge) opts.stderr_fd = opts.stdout_fd >= 0 ? opts.stdout_fd : 1;
  auto pid = Spawn(opts);
  // The child holds its own copies now; ours must go so that reads see end of file.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  if (!pid) return pid.error();

  Pump(in_w, cmd.input ? std::string_view(*cmd.input) : std::string_view(), out_r, output.out,
       err_r, output.err);
  return WaitChild(*pid);
}

std::expected<CommandResult, Error> RunCommand(const Command& cmd) {
  CommandResult output;
  if (Error err = RunCommandWithOutput(cmd, output)) return std::unexpected(err);
  return output;
}

}  // namespace plimo
