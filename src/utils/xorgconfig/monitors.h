#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/models/auth.h"
#include "runtime/commands.h"
#include "runtime/error.h"

namespace plimo::xorgconfig {

/// One virtual monitor on the dummy screen.
struct MonitorSpec {
  std::string Name;  // "Monitor<position in the request>"
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t X = 0;
  int64_t Y = 0;
};

/// One monitor per rectangle of the request, in its order.
std::vector<MonitorSpec> splitMonitors(const models::AuthData& req);

/// The geometry as xrandr takes it, "W/Wmm x H/Hmm + X + Y", at 96 pixels per inch.
std::string calcMonitorSpec(int64_t width, int64_t height, int64_t x, int64_t y);

/// The xrandr arguments (after the program name) that define monitor number `index`: the first
/// monitor takes the output DUMMY0, the others none.
std::vector<std::string> setMonitorArgs(size_t index, const MonitorSpec& monitor);

/// Defines one virtual monitor per rectangle of the request by running xrandr through `runner`
/// with exactly `env` as its environment. Stops at the first failing run and returns
/// "failed to run <command line>: <error>, output: <output>", wrapping the run's error.
[[nodiscard]] Error SetVirtualMonitors(CommandRunner& runner, const std::vector<std::string>& env,
                                       const models::AuthData& req);

}  // namespace plimo::xorgconfig
