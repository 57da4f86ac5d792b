#include "bench/stats.h"

#include <fmt/format.h>

#include <algorithm>

namespace plimo::bench {

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

Stats StatsOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back(),
          values[values.size() * 99 / 100]};
}

std::string Secs(const Stats& s) {
  return fmt::format("{:.2f} / {:.2f} / {:.2f} s", s.min / 1000, s.median / 1000, s.max / 1000);
}

}  // namespace plimo::bench
