/*
 * Supplies the steps shared by the Xorg configuration generators. Data flows from cvt's output
 * through parseModeline to a Modeline whose name freshModeline strips of quotes, and from lspci's
 * output to a driver name. Both programs run through the caller's CommandRunner, and the finished
 * text is handed to writeXorgConf. A cvt failure stops generation, whereas an lspci failure only
 * selects the dummy driver.
 */
#include "utils/xorgconfig/common.h"

#include <cerrno>
#include <cstdio>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/safe_file.h"

namespace plimo::xorgconfig {
namespace {

// A fixed ASCII set: the answer does not depend on the locale, and negative char values are
// allowed, which std::isspace does not permit.
bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at runs of white space, so neighbouring blanks make no empty fields. The views point into
// `line` and are valid only as long as its text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isWhite(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isWhite(line[i])) ++i;
    // Trailing white space leaves `start` at the end of the line; the test keeps that from
    // becoming an empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void cleanupOldXorgConfigs() {
  const logger::Logger& log = logger::Get();
  for (std::string_view path : {kDummyConfigPath, kGPUConfigPath}) {
    std::string p(path);
    if (::remove(p.c_str()) == 0) {
      // A file that is already absent is the normal case and is not logged.
      log.Debug().Msgf("removed old config: {}", p);
    } else if (errno != ENOENT) {
      log.Debug()
          .Err(SysError(fmt::format("remove {}", p), errno))
          .Msgf("failed to remove file: {}", p);
    }
  }
}

std::expected<Modeline, Error> parseModeline(std::string_view cvtOutput) {
  while (!cvtOutput.empty()) {
    size_t end = cvtOutput.find('\n');
    std::string_view line = cvtOutput.substr(0, end);
    cvtOutput = end == std::string_view::npos ? std::string_view() : cvtOutput.substr(end + 1);
    if (!line.starts_with("Modeline")) continue;
    std::vector<std::string_view> f = fields(line);
    // The keyword, a name and at least one timing field are required; a shorter line is passed
    // over and the search continues.
    if (f.size() < 3) continue;
    Modeline mode{.Name = std::string(f[1])};
    // For `Modeline "a" 173.00  1920 2048` the name is `"a"` and the data becomes `173.00 1920
    // 2048`.
    for (size_t i = 2; i < f.size(); ++i) {
      if (i > 2) mode.Data += ' ';
      mode.Data += f[i];
    }
    return mode;
  }
  return std::unexpected(ErrParseModeline);
}

std::expected<Modeline, Error> generateModeline(CommandRunner& runner, int64_t width,
                                                int64_t height, int64_t refreshRate) {
  auto result = runner.Run({
      .argv = {"cvt", std::to_string(width), std::to_string(height), std::to_string(refreshRate)},
      .err = Output::Discard,
  });
  if (!result) return std::unexpected(result.error());
  return parseModeline(result->out);
}

// Quotes inside the name stay. Input that is empty or all quotes gives an empty string;
// `"800x600"` has first 1 and last 7, so 7 characters are kept.
std::string stripQuotes(std::string_view name) {
  size_t first = name.find_first_not_of('"');
  if (first == std::string_view::npos) return {};
  size_t last = name.find_last_not_of('"');
  return std::string(name.substr(first, last - first + 1));
}

std::string_view gpuDriverFromListing(std::string_view lspciOutput) {
  // The whole listing counts, not only display controllers: an AMD host bridge is enough.
  std::string text = lowerAscii(lspciOutput);
  // NVIDIA is tested first, so a host with an AMD bridge and an NVIDIA card gets the NVIDIA
  // driver.
  if (text.find("nvidia") != std::string::npos) return kDriverNvidia;
  if (text.find("amd") != std::string::npos ||
      text.find("advanced micro devices") != std::string::npos) {
    return kDriverAmd;
  }
  return kDriverDummy;
}

std::string detectGPUDriver(CommandRunner& runner) {
  auto result = runner.Run({.argv = {"lspci"}, .err = Output::Discard});
  if (!result) return std::string(kDriverDummy);
  return std::string(gpuDriverFromListing(result->out));
}

Error writeXorgConf(const std::string& path, std::string_view text) {
  // Root writes and Xorg reads this file in a world-writable directory: replace whatever is
  // there instead of opening it, and leave nobody else a way to change it.
  return WriteFileAtomically(path, text, 0644);
}

std::expected<Modeline, Error> freshModeline(CommandRunner& runner, int64_t width, int64_t height,
                                             int64_t refreshRate, std::source_location caller) {
  const logger::Logger& log = logger::Get();
  // Clearing comes before cvt runs, so a failing cvt does not leave an earlier configuration
  // standing in for the new one.
  cleanupOldXorgConfigs();
  std::expected<Modeline, Error> mode = generateModeline(runner, width, height, refreshRate);
  if (!mode) return mode;
  // The templates put their own quotes around the name; keeping cvt's would double them.
  mode->Name = stripQuotes(mode->Name);
  log.Debug(caller)
      .Str("modeline name", mode->Name)
      .Str("modeline data", mode->Data)
      .Msg("Generated modeline");
  return mode;
}

}  // namespace plimo::xorgconfig
