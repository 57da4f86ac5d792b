/*
 * Turns an X display number into its socket path, polls for that path until a deadline, and picks
 * a known settings daemon out of process-listing text. No function keeps state between calls.
 */
#include "services/utils/xdisplay.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "runtime/io.h"

namespace plimo::services {
namespace {

constexpr std::chrono::milliseconds kXCheckPause{500};

}  // namespace

std::string xSocketPath(int64_t display) { return fmt::format("/tmp/.X11-unix/X{}", display); }

Error waitForXSocket(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + kXWaitLimit;
  // The deadline is tested before each look, so with a 500 ms pause there are at most ten looks,
  // the last at about 4.5 s.
  while (std::chrono::steady_clock::now() < deadline) {
    if (PathExists(path).value_or(false)) return {};
    std::this_thread::sleep_for(kXCheckPause);
  }
  return Errorf("x-server not started in {}s", kXWaitLimit.count());
}

std::optional<std::string_view> findScreenDaemon(std::string_view psOutput) {
  while (!psOutput.empty()) {
    const size_t end = psOutput.find('\n');
    const std::string_view line = psOutput.substr(0, end);
    for (std::string_view name : kScreenDaemons) {
      if (line.find(name) != std::string_view::npos) return name;
    }
    if (end == std::string_view::npos) break;
    psOutput.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace plimo::services
