/*
 * Builds the Xorg configuration for the dummy driver, which needs no graphics card.
 * GenerateDummyXorgConf obtains a modeline, gathers it with the requested size and depth, renders
 * the text and writes it. Rendering itself touches no files, and the write comes last.
 */
#include "utils/xorgconfig/dummy_template.h"

#include <fmt/format.h>

#include "utils/xorgconfig/common.h"

namespace plimo::xorgconfig {
namespace {

// The indents mix blanks and tabs on purpose: keep every byte as it is.
constexpr char kDummyTemplate[] =
    "Section \"Monitor\"\n"
    "    Identifier \"Monitor0\"\n"
    "    HorizSync 1.0-5000.0\n"
    "    VertRefresh 1.0-5000.0\n"
    "    Modeline \"{ModelineName}\" {ModelineData}\n"
    "    Option \"PreferredMode\" \"{ModelineName}\"\n"
    "EndSection\n"
    "\n"
    "Section \"Device\"\n"
    "    Identifier \"DummyDevice\"\n"
    "    Driver \"dummy\"\n"
    "    VideoRam 256000\n"
    "\tOption \"Monitor-DUMMY0\" \"Monitor0\"\n"
    "EndSection\n"
    "\n"
    "Section \"Screen\"\n"
    "    Identifier \"DummyScreen\"\n"
    "    Device \"DummyDevice\"\n"
    "    Monitor \"Monitor0\"\n"
    "    DefaultDepth {Depth}\n"
    "    SubSection \"Display\"\n"
    "        Depth {Depth}\n"
    "        Modes \"{ModelineName}\"\n"
    "\t\tVirtual {Width} {Height}\n"
    "    EndSubSection\n"
    "EndSection\n"
    "\n"
    "Section \"ServerLayout\"\n"
    "    Identifier \"Layout0\"\n"
    "    Screen 0 \"DummyScreen\" 0 0\n"
    "EndSection\n";

}  // namespace

// The template is a fmt format string filled by argument name, so a placeholder renamed there must
// be renamed here, and a literal brace would have to be doubled. The banner is joined on outside
// the formatting. ModelineName fills three places that must agree: the definition, the preferred
// mode and the screen's mode list.
std::string renderDummyXorgConf(const DummyXorgConfigData& data) {
  return std::string(kGeneratedBanner) +
         fmt::format(kDummyTemplate, fmt::arg("ModelineName", data.ModelineName),
                     fmt::arg("ModelineData", data.ModelineData), fmt::arg("Width", data.Width),
                     fmt::arg("Height", data.Height), fmt::arg("Depth", data.Depth));
}

Error GenerateDummyXorgConf(CommandRunner& runner, const std::string& path, int64_t width,
                            int64_t height, int64_t depth, int64_t refreshRate) {
  auto mode = freshModeline(runner, width, height, refreshRate);
  // Leaving here keeps `path` from being written without a mode.
  if (!mode) return mode.error();
  DummyXorgConfigData data{
      .ModelineName = mode->Name,
      .ModelineData = mode->Data,
      .Width = width,
      .Height = height,
      .Depth = depth,
  };
  return writeXorgConf(path, renderDummyXorgConf(data));
}

}  // namespace plimo::xorgconfig
