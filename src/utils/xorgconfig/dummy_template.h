#pragma once

#include <cstdint>
#include <string>

#include "runtime/commands.h"
#include "runtime/error.h"

namespace plimo::xorgconfig {

/// The values of the dummy-driver configuration.
struct DummyXorgConfigData {
  std::string ModelineName;  // without double quotes
  std::string ModelineData;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Depth = 0;
};

/// The text of the dummy-driver configuration: one virtual screen whose only mode is the
/// given one.
std::string renderDummyXorgConf(const DummyXorgConfigData& data);

/// Writes the dummy-driver configuration for the mode to `path`, replacing whatever is there,
/// after removing both fixed configuration files. Returns cvt's failure, ErrParseModeline or
/// the write error; nothing is written on the first two.
/// cvt runs through `runner`.
[[nodiscard]] Error GenerateDummyXorgConf(CommandRunner& runner, const std::string& path,
                                          int64_t width, int64_t height, int64_t depth,
                                          int64_t refreshRate);

}  // namespace plimo::xorgconfig
