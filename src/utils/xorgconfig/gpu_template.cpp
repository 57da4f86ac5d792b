/*
 * Builds the Xorg configuration for a host with an NVIDIA or AMD card and hands over to the dummy
 * generator when neither is detected. The modeline is made first and the driver chosen second, so
 * a cvt failure is returned before lspci runs.
 */
#include "utils/xorgconfig/gpu_template.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "utils/xorgconfig/common.h"
#include "utils/xorgconfig/dummy_template.h"

namespace plimo::xorgconfig {
namespace {

// Sections refer to one another by identifier, so the device, monitor and screen names each appear
// where they are defined and again where they are used. The sync ranges are narrower than the
// dummy template's, and there is no Virtual line: width and height enter only through the
// modeline.
constexpr char kGPUTemplate[] =
    "Section \"Monitor\"\n"
    "    Identifier \"{MonitorName}\"\n"
    "    HorizSync 28.0-80.0\n"
    "    VertRefresh 48.0-75.0\n"
    "    Modeline \"{ModelineName}\" {ModelineData}\n"
    "    Option \"PreferredMode\" \"{ModelineName}\"\n"
    "EndSection\n"
    "\n"
    "Section \"Device\"\n"
    "    Identifier \"{DeviceName}\"\n"
    "    Driver \"{Driver}\"\n"
    "    Option \"AllowEmptyInitialConfiguration\"\n"
    "    Option \"DRI\" \"3\"\n"
    "EndSection\n"
    "\n"
    "Section \"Screen\"\n"
    "    Identifier \"{ScreenName}\"\n"
    "    Device \"{DeviceName}\"\n"
    "    Monitor \"{MonitorName}\"\n"
    "    DefaultDepth {Depth}\n"
    "    SubSection \"Display\"\n"
    "        Depth {Depth}\n"
    "        Modes \"{ModelineName}\"\n"
    "    EndSubSection\n"
    "EndSection\n"
    "\n"
    "Section \"ServerLayout\"\n"
    "    Identifier \"Layout0\"\n"
    "    Screen 0 \"{ScreenName}\"\n"
    "EndSection\n";

}  // namespace

// Every named placeholder of the template needs an argument here; fmt treats a missing one as an
// error.
std::string renderGPUXorgConf(const GPUXorgConfigData& data) {
  return std::string(kGeneratedBanner) +
         fmt::format(kGPUTemplate, fmt::arg("ModelineName", data.ModelineName),
                     fmt::arg("ModelineData", data.ModelineData), fmt::arg("Depth", data.Depth),
                     fmt::arg("Driver", data.Driver), fmt::arg("DeviceName", data.DeviceName),
                     fmt::arg("MonitorName", data.MonitorName),
                     fmt::arg("ScreenName", data.ScreenName));
}

Error GenerateGPUXorgConf(CommandRunner& runner, const std::string& path, int64_t width,
                          int64_t height, int64_t depth, int64_t refreshRate) {
  const logger::Logger& log = logger::Get();
  auto mode = freshModeline(runner, width, height, refreshRate);
  if (!mode) return mode.error();

  std::string driver = detectGPUDriver(runner);
  log.Debug().Msgf("Detected GPU driver: {}", driver);
  // Also taken when lspci could not be run, since detection then answers with the dummy driver.
  // The modeline made above is not used on this path.
  if (driver == kDriverDummy) {
    // No card to drive: the dummy format at this path, generated afresh (cvt runs again).
    return GenerateDummyXorgConf(runner, path, width, height, depth, refreshRate);
  }

  // The device, monitor and screen names keep the defaults of the struct.
  GPUXorgConfigData data{
      .ModelineName = mode->Name,
      .ModelineData = mode->Data,
      .Depth = depth,
      .Driver = driver,
  };
  return writeXorgConf(path, renderGPUXorgConf(data));
}

}  // namespace plimo::xorgconfig
