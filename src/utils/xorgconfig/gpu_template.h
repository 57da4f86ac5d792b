#pragma once

#include <cstdint>
#include <string>

#include "runtime/commands.h"
#include "runtime/error.h"

namespace plimo::xorgconfig {

/// The values of the configuration for a real NVIDIA or AMD card.
struct GPUXorgConfigData {
  std::string ModelineName;  // without double quotes
  std::string ModelineData;
  int64_t Depth = 0;
  std::string Driver;  // "nvidia" or "amdgpu"
  std::string DeviceName = "GPUDevice0";
  std::string MonitorName = "GPUMonitor0";
  std::string ScreenName = "GPUScreen0";
};

/// The text of the GPU configuration.
std::string renderGPUXorgConf(const GPUXorgConfigData& data);

/// Writes the GPU configuration for the mode and the detected card to `path`, or the
/// dummy-driver configuration when lspci names no NVIDIA or AMD device. Errors as
/// GenerateDummyXorgConf.
/// cvt and lspci run through `runner`.
[[nodiscard]] Error GenerateGPUXorgConf(CommandRunner& runner, const std::string& path,
                                        int64_t width, int64_t height, int64_t depth,
                                        int64_t refreshRate);

}  // namespace plimo::xorgconfig
