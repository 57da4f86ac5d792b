#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/commands.h"
#include "runtime/error.h"

namespace plimo::xorgconfig {

/// The two fixed places of generated configurations that every generation clears first.
inline constexpr std::string_view kDummyConfigPath = "/tmp/plimo-launcher-xorg.conf";
inline constexpr std::string_view kGPUConfigPath = "/tmp/plimo-launcher-gpu-xorg.conf";

/// The head of every generated configuration.
inline constexpr std::string_view kGeneratedBanner =
    "\n"
    "# --------------------------------------------------------------------\n"
    "# This file was generated automatically. DO NOT EDIT BY HAND!\n"
    "# Any changes will be overwritten by the next execution of the service.\n"
    "# Generator: Plimo-Launcher\n"
    "# --------------------------------------------------------------------\n"
    "\n";

/// What drivers detectGPUDriver tells apart.
inline constexpr std::string_view kDriverNvidia = "nvidia";
inline constexpr std::string_view kDriverAmd = "amdgpu";
inline constexpr std::string_view kDriverDummy = "dummy";

/// The output of cvt held no usable Modeline line.
inline const Error ErrParseModeline = Sentinel("failed to parse modeline");

/// A display mode as cvt prints it.
struct Modeline {
  std::string Name;  // the second field, still in its double quotes
  std::string Data;  // the timing fields joined by single blanks
};

/// Removes both fixed configuration files; failures are only logged.
void cleanupOldXorgConfigs();

/// Finds the first line of cvt's output that starts with "Modeline" and has at least three
/// fields. ErrParseModeline when there is none.
std::expected<Modeline, Error> parseModeline(std::string_view cvtOutput);

/// Runs cvt for the mode and parses its output; cvt's own failure is returned unchanged.
[[nodiscard]] std::expected<Modeline, Error> generateModeline(CommandRunner& runner, int64_t width,
                                                              int64_t height, int64_t refreshRate);

/// The first steps of every generation: clears both fixed configuration files, then runs cvt
/// for the mode and logs it as made for `caller`. The mode's name comes without its double
/// quotes.
[[nodiscard]] std::expected<Modeline, Error> freshModeline(
    CommandRunner& runner, int64_t width, int64_t height, int64_t refreshRate,
    std::source_location caller = std::source_location::current());

/// The mode name without any leading or trailing double quotes.
std::string stripQuotes(std::string_view name);

/// The driver for a host whose PCI listing this is: kDriverNvidia, kDriverAmd or kDriverDummy.
std::string_view gpuDriverFromListing(std::string_view lspciOutput);

/// Runs lspci and chooses the driver from its listing; kDriverDummy when lspci fails.
std::string detectGPUDriver(CommandRunner& runner);

/// Writes a configuration file so that only root can change what Xorg will read.
[[nodiscard]] Error writeXorgConf(const std::string& path, std::string_view text);

}  // namespace plimo::xorgconfig
