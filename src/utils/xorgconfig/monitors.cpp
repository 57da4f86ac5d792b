/*
 * Divides one X screen into several virtual monitors by running xrandr once per requested
 * rectangle. Each rectangle becomes a MonitorSpec, then an argument list, then a command, in
 * request order.
 */
#include "utils/xorgconfig/monitors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>


namespace plimo::xorgconfig {
namespace {

constexpr std::string_view kXrandr = "xrandr";

// Divide first, then multiply: the order decides the last bit and so the rounding of halves.
int64_t millimetres(int64_t pixels) {
  return std::llround(static_cast<double>(pixels) / 96.0 * 25.4);
}

}  // namespace

// Names come from positions starting at Monitor0. A request without rectangles gives an empty
// list, so SetVirtualMonitors then runs nothing and succeeds.
std::vector<MonitorSpec> splitMonitors(const models::AuthData& req) {
  std::vector<MonitorSpec> monitors;
  monitors.reserve(req.Orientation.size());
  for (size_t i = 0; i < req.Orientation.size(); ++i) {
    const models::Orientation& o = req.Orientation[i];
    monitors.push_back({
        .Name = fmt::format("Monitor{}", i),
        .Width = o.Width,
        .Height = o.Height,
        .X = o.X,
        .Y = o.Y,
    });
  }
  return monitors;
}

// For 1920 by 1080 at 0,0: 1920 / 96 * 25.4 is 508 and 1080 / 96 * 25.4 is 285.75, rounded to 286,
// giving "1920/508x1080/286+0+0".
std::string calcMonitorSpec(int64_t width, int64_t height, int64_t x, int64_t y) {
  return fmt::format("{}/{}x{}/{}+{}+{}", width, millimetres(width), height, millimetres(height), x,
                     y);
}

std::vector<std::string> setMonitorArgs(size_t index, const MonitorSpec& monitor) {
  return {
      "--setmonitor",
      monitor.Name,
      calcMonitorSpec(monitor.Width, monitor.Height, monitor.X, monitor.Y),
      index == 0 ? "DUMMY0" : "none",
  };
}

Error SetVirtualMonitors(CommandRunner& runner, const std::vector<std::string>& env,
                         const models::AuthData& req) {
  std::vector<MonitorSpec> monitors = splitMonitors(req);
  for (size_t i = 0; i < monitors.size(); ++i) {
    std::vector<std::string> argv = setMonitorArgs(i, monitors[i]);
    argv.insert(argv.begin(), std::string(kXrandr));
    CommandResult output;
    // Standard error is merged into the output so that xrandr's own message reaches the returned
    // error. Monitors defined by earlier runs stay defined after a failure.
    if (Error err = runner.Run({.argv = argv, .env = env, .err = Output::Merge}, output)) {
      return Wrapf(err, "failed to run {}: {}, output: {}", fmt::join(argv, " "), err, output.out);
    }
  }
  return {};
}

}  // namespace plimo::xorgconfig
