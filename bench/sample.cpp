/*
 * Reads a process's memory, thread, descriptor and CPU-tick figures from /proc and adds those of
 * its network worker, so that a daemon split in two is measured as one.
 */
#include "bench/sample.h"

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::bench {

using testing::StatusField;

namespace {

Sample sampleOne(pid_t pid) {
  Sample s;
  s.rssAnonKb = StatusField(pid, "RssAnon");
  s.vmRssKb = StatusField(pid, "VmRSS");
  s.threads = StatusField(pid, "Threads");
  std::error_code ec;
  // With the error code, a folder that cannot be opened yields the end iterator: the count stays 0
  // and nothing is thrown.
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  const std::string stat = testing::ReadFile(fmt::format("/proc/{}/stat", pid));
  // The name may itself hold spaces or parentheses, so fields are split only after the last one.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  // Field n lands at index n - 3: utime at 11, stime at 12.
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // After the name: state is field 3, utime 14 and stime 15.
  if (fields.size() > 12) s.ticks = std::stol(fields[11]) + std::stol(fields[12]);
  return s;
}

}  // namespace

Sample SampleOf(pid_t pid) {
  Sample s = sampleOne(pid);
  const pid_t worker = testing::NetworkWorkerOf(pid);
  if (worker <= 0) return s;
  const Sample w = sampleOne(worker);
  s.rssAnonKb += w.rssAnonKb;
  s.vmRssKb += w.vmRssKb;
  s.threads += w.threads;
  s.fds += w.fds;
  s.ticks += w.ticks;
  return s;
}

}  // namespace plimo::bench
