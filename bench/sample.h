#pragma once

#include <sys/types.h>

namespace plimo::bench {

/// The daemon's own use of the machine at one moment: its monitor and its network worker
/// together.
struct Sample {
  long rssAnonKb = 0;
  long vmRssKb = 0;
  long threads = 0;
  long fds = 0;
  long ticks = 0;  // user + system, all threads
};

/// What the kernel says of daemon `pid` and of its network worker now.
Sample SampleOf(pid_t pid);

}  // namespace plimo::bench
