#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace plimo::bench {

using Clock = std::chrono::steady_clock;

/// The milliseconds since `t0`.
double MsSince(Clock::time_point t0);

/// The smallest, median, 99th percentile and largest of a series of measures.
struct Stats {
  double min = 0, median = 0, max = 0, p99 = 0;
};

/// The statistics of `values`; all 0 for none.
Stats StatsOf(std::vector<double> values);

/// Millisecond statistics as "min / median / max s" in seconds.
std::string Secs(const Stats& s);

}  // namespace plimo::bench
