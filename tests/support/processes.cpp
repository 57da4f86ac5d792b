#include "support/processes.h"

#include <sys/stat.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

// The fields of /proc/<pid>/stat after the name.
std::string statTail(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos ? std::string() : stat.substr(close + 2);
}

}  // namespace

std::filesystem::path CopySleeper(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path target = dir / name;
  std::filesystem::copy_file(std::filesystem::path(PLIMO_FIXTURE_DIR) / "sleeper", target,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  return target;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ProcName(pid_t pid) {
  std::string comm = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

char ProcState(pid_t pid) {
  std::string tail = statTail(pid);
  return tail.empty() ? 0 : tail[0];
}

pid_t ParentOf(pid_t pid) {
  std::istringstream fields(statTail(pid));
  char state = 0;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

bool IgnoresTerm(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

}  // namespace plimo::testing
