/*
 * Checks how monitor rectangles become xrandr virtual monitors. splitMonitors names the rectangles
 * in order, calcMonitorSpec writes size and position as a geometry string, setMonitorArgs builds
 * the arguments, and SetVirtualMonitors runs one command per monitor until one fails. Most tests
 * stay on pure functions or FakeCommands; the last runs the real xrandr against an unreachable
 * display to see its message in the error.
 */
#include "utils/xorgconfig/monitors.h"

#include <gtest/gtest.h>

#include "support/fake_commands.h"

namespace plimo::xorgconfig {
namespace {

using testing::FakeCommands;

models::AuthData request(std::vector<models::Orientation> monitors) {
  models::AuthData req;
  req.Orientation = std::move(monitors);
  return req;
}

// Millimetres are pixels * 25.4 / 96, rounded to the nearest whole number. 2160 gives 571.5 and so
// 572; -2160 must give -572, where adding a half and rounding down would give -571.
TEST(CalcMonitorSpecTest, MillimetresAt96DpiHalvesAwayFromZero) {
  struct Case {
    int64_t pixels;
    int64_t mm;
  } cases[] = {
      {1080, 286},                                         // 285.75
      {2160, 572},                                         // 571.5 exactly: a half goes up
      {1024, 271},                                         // 270.93
      {1920, 508},   {1280, 339}, {0, 0}, {1, 0}, {2, 1},  // 0.26 and 0.53
      {-2160, -572},  // away from zero on the negative side too
  };
  for (const Case& c : cases) {
    // The same number serves as width and height, so both axes are checked at once: 1080 gives
    // "1080/286x1080/286+0+0".
    EXPECT_EQ(calcMonitorSpec(c.pixels, c.pixels, 0, 0),
              fmt::format("{0}/{1}x{0}/{1}+0+0", c.pixels, c.mm))
        << c.pixels;
  }
  // Different values on the two axes and in the offsets would expose swapped arguments; 1920
  // pixels are exactly 508 mm.
  EXPECT_EQ(calcMonitorSpec(1920, 1080, 1920, 0), "1920/508x1080/286+1920+0");
  EXPECT_EQ(calcMonitorSpec(3840, 2160, 0, 1080), "3840/1016x2160/572+0+1080");
}

TEST(SplitMonitorsTest, OnePerRectangleInOrder) {
  EXPECT_TRUE(splitMonitors(request({})).empty());
  std::vector<MonitorSpec> m = splitMonitors(request({
      {.X = 0, .Y = 0, .Width = 1920, .Height = 1080},
      {.X = 1920, .Y = 0, .Width = 1280, .Height = 1024},
      {.X = 0, .Y = 1080, .Width = 800, .Height = 600},
  }));
  // Must stop the test on a wrong count, since the lines below index the vector.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Name, "Monitor0");
  EXPECT_EQ(m[1].Name, "Monitor1");
  EXPECT_EQ(m[2].Name, "Monitor2");
  EXPECT_EQ(m[1].Width, 1280);
  EXPECT_EQ(m[1].Height, 1024);
  EXPECT_EQ(m[1].X, 1920);
  EXPECT_EQ(m[1].Y, 0);
  EXPECT_EQ(m[2].Y, 1080);
}

// Index 0 is tied to the output DUMMY0; the second monitor gets none, which xrandr takes as a
// monitor without an output.
TEST(SetMonitorArgsTest, FirstMonitorTakesTheDummyOutput) {
  MonitorSpec a{.Name = "Monitor0", .Width = 1920, .Height = 1080, .X = 0, .Y = 0};
  MonitorSpec b{.Name = "Monitor1", .Width = 1920, .Height = 1080, .X = 1920, .Y = 0};
  EXPECT_EQ(setMonitorArgs(0, a), (std::vector<std::string>{"--setmonitor", "Monitor0",
                                                            "1920/508x1080/286+0+0", "DUMMY0"}));
  EXPECT_EQ(setMonitorArgs(1, b), (std::vector<std::string>{"--setmonitor", "Monitor1",
                                                            "1920/508x1080/286+1920+0", "none"}));
}

TEST(SetVirtualMonitorsTest, RunsOneXrandrPerMonitorWithExactlyTheGivenEnvironment) {
  FakeCommands commands;
  const std::vector<std::string> env{"DISPLAY=:99", "XAUTHORITY=/home/alice/.Xauthority"};
  models::AuthData req = request({{.X = 0, .Y = 0, .Width = 1920, .Height = 1080},
                                  {.X = 1920, .Y = 0, .Width = 1920, .Height = 1080}});
  ASSERT_FALSE(SetVirtualMonitors(commands, env, req));
  EXPECT_EQ(commands.Lines(),
            (std::vector<std::string>{"xrandr --setmonitor Monitor0 1920/508x1080/286+0+0 DUMMY0",
                                      "xrandr --setmonitor Monitor1 1920/508x1080/286+1920+0 none"}));
  for (const Command& cmd : commands.Commands()) {
    // Exact equality, so a variable inherited from the calling process and added to the list would
    // fail the test.
    EXPECT_EQ(cmd.env, env);
    EXPECT_EQ(cmd.err, Output::Merge);  // xrandr's complaints go into the error text
  }
}

TEST(SetVirtualMonitorsTest, NoMonitorsRunNothing) {
  FakeCommands commands;
  EXPECT_FALSE(SetVirtualMonitors(commands, {"DISPLAY=:99"}, request({})));
  EXPECT_TRUE(commands.Lines().empty());
}

TEST(SetVirtualMonitorsTest, StopsAtTheFirstFailure) {
  FakeCommands commands;
  commands.OnRun([](const Command& cmd, CommandResult& output) -> Error {
    // argv is xrandr, --setmonitor, name, so index 2 picks the monitor. Monitor0 succeeds and
    // Monitor1 fails, leaving Monitor2 to show whether the loop stops.
    if (cmd.argv.at(2) != "Monitor1") return {};
    output.out = "to stdout\nrefused Monitor1\n";
    return New("exit status 1");
  });
  models::AuthData req = request({{.X = 0, .Y = 0, .Width = 1920, .Height = 1080},
                                  {.X = 1920, .Y = 0, .Width = 1920, .Height = 1080},
                                  {.X = 3840, .Y = 0, .Width = 1920, .Height = 1080}});
  Error err = SetVirtualMonitors(commands, {"DISPLAY=:99"}, req);
  ASSERT_TRUE(err);
  // The text joins the full command line, the run's error and the captured output, with its line
  // feeds kept.
  EXPECT_EQ(err.Text(),
            "failed to run xrandr --setmonitor Monitor1 1920/508x1080/286+1920+0 none: "
            "exit status 1, output: to stdout\nrefused Monitor1\n");
  // The run's error stays recognisable inside.
  ASSERT_EQ(err.Unwrap().size(), 1u);
  EXPECT_EQ(err.Unwrap()[0].Text(), "exit status 1");
  EXPECT_EQ(commands.Lines().size(), 2u);  // Monitor2 is never tried
}

TEST(SetVirtualMonitorsRealTest, UnreachableDisplayReportsXrandrsOwnWords) {
  // No server listens under this display number.
  Error err = SetVirtualMonitors(SystemCommands(), {"DISPLAY=:9999"},
                                 request({{.X = 0, .Y = 0, .Width = 1920, .Height = 1080}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with(
      "failed to run xrandr --setmonitor Monitor0 1920/508x1080/286+0+0 DUMMY0: exit status 1, "
      "output: "))
      << err.Text();
  // xrandr's own complaint must be in the captured output; the exit status alone would not tell
  // the user what went wrong.
  EXPECT_NE(err.Text().find("Can't open display"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace plimo::xorgconfig
