/*
 * Checks how a display mode is obtained from cvt and a driver name from lspci. The parsers are fed
 * fixed text first; then the functions that run the commands are checked, mostly against
 * FakeCommands, which supplies prepared output and records the command lines. One test runs the
 * real cvt, tying the parser to the tool's actual format. The two command paths treat failure
 * differently: generateModeline passes the error on, while detectGPUDriver falls back to the dummy
 * driver.
 */
#include <gtest/gtest.h>

#include "support/fake_commands.h"
#include "utils/xorgconfig/common.h"

namespace plimo::xorgconfig {
namespace {

// A usable line begins with Modeline and has at least three fields: the prefix, a name and one
// piece of data. The name keeps its quotes, and the remaining fields are joined with single
// blanks, so "1.0 \t 2   3" becomes "1.0 2 3".
TEST(ParseModelineTest, TakesTheFirstUsableModelineLine) {
  struct Case {
    const char* what;
    std::string output;
    std::string name;
    std::string data;
  } cases[] = {
      {"cvt's own output",
       "# 1920x1080 59.96 Hz (CVT 2.07M9) hsync: 67.16 kHz; pclk: 173.00 MHz\n"
       "Modeline \"1920x1080_60.00\"  173.00  1920 2048 2248 2576  1080 1083 1088 1120 -hsync "
       "+vsync\n",
       "\"1920x1080_60.00\"", "173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync"},
      {"runs of blanks and tabs become single blanks", "Modeline\t \"m\"   1.0 \t 2   3\t\n",
       "\"m\"", "1.0 2 3"},
      {"no final line feed", "Modeline \"m\" 1 2", "\"m\"", "1 2"},
      {"a carriage return is white space", "Modeline \"m\" 1 2\r\n", "\"m\"", "1 2"},
      {"lines with too few fields are skipped",
       "Modeline\nModeline \"short\"\nModeline \"ok\" 5 6\n", "\"ok\"", "5 6"},
      {"only the first usable line counts", "Modeline \"a\" 1\nModeline \"b\" 2\n", "\"a\"", "1"},
      {"the prefix decides, not the word", "ModelineX \"m\" 7\n", "\"m\"", "7"},
  };
  for (const Case& c : cases) {
    auto mode = parseModeline(c.output);
    ASSERT_TRUE(mode) << c.what;
    EXPECT_EQ(mode->Name, c.name) << c.what;
    EXPECT_EQ(mode->Data, c.data) << c.what;
  }
}

// The error is compared with ErrParseModeline as well as by text, because callers can tell a parse
// failure from a failed run by that comparison.
TEST(ParseModelineTest, NoUsableLineIsTheParseError) {
  const char* outputs[] = {
      "",
      "# 1920x1080 59.96 Hz\n",
      "modeline \"m\" 1 2\n",   // case matters
      " Modeline \"m\" 1 2\n",  // must begin the line
      "Modeline \"m\"\nModeline\n",
  };
  for (const char* out : outputs) {
    auto mode = parseModeline(out);
    ASSERT_FALSE(mode) << out;
    EXPECT_TRUE(mode.error() == ErrParseModeline) << out;
    EXPECT_EQ(mode.error().Text(), "failed to parse modeline");
  }
}

// Quotes are stripped repeatedly at both ends, while those inside stay: two at either end of a"b
// all go, and a string of three quotes becomes empty.
TEST(StripQuotesTest, RemovesEveryLeadingAndTrailingQuote) {
  EXPECT_EQ(stripQuotes("\"1920x1080_60.00\""), "1920x1080_60.00");
  EXPECT_EQ(stripQuotes("\"\"a\"b\"\""), "a\"b");
  EXPECT_EQ(stripQuotes("plain"), "plain");
  EXPECT_EQ(stripQuotes("\"\"\""), "");
}

// The rate in the mode's name is the requested 60.00, although the comment line cvt prints gives
// the achieved 59.96 Hz.
TEST(GenerateModelineTest, RunsTheRealCvt) {
  auto mode = generateModeline(SystemCommands(), 1920, 1080, 60);
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_EQ(mode->Name, "\"1920x1080_60.00\"");
  EXPECT_EQ(mode->Data, "173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync");
}

TEST(GenerateModelineTest, PassesTheNumbersAndReturnsCvtsFailureUnchanged) {
  testing::FakeCommands commands;
  commands.Answer("cvt", "Modeline \"1280x1024_75.00\" 138.75 1280\n");
  auto mode = generateModeline(commands, 1280, 1024, 75);
  ASSERT_TRUE(mode);
  // Arguments go out in the order width, height, refresh rate.
  EXPECT_EQ(commands.Lines(), std::vector<std::string>{"cvt 1280 1024 75"});
  EXPECT_EQ(mode->Name, "\"1280x1024_75.00\"");
  EXPECT_EQ(mode->Data, "138.75 1280");

  // A failed run is not parsed, even when it printed a usable line.
  commands.Answer("cvt", "Modeline \"m\" 1 2\n", New("exit status 3"));
  mode = generateModeline(commands, 1280, 1024, 60);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Text(), "exit status 3");
}

// The search covers the whole listing, not just the display controller lines, so an AMD host
// bridge beside another vendor's card still yields the AMD driver. NVIDIA is tested first wherever
// it stands: with AMD on the first line and NVIDIA on the second, NVIDIA wins.
TEST(GpuDriverTest, WholeListingLowerCasedNvidiaFirst) {
  struct Case {
    const char* what;
    const char* listing;
    std::string_view driver;
  } cases[] = {
      {"nvidia card", "01:00.0 VGA compatible controller: NVIDIA Corporation GA102\n",
       kDriverNvidia},
      {"nvidia in another case", "01:00.0 3D controller: nViDiA Corporation\n", kDriverNvidia},
      {"amd card",
       "03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 21\n",
       kDriverAmd},
      {"amd only in a host bridge",
       "00:00.0 Host bridge: AMD Family 17h Root Complex\n"
       "00:02.0 VGA compatible controller: Red Hat, Inc. QXL\n",
       kDriverAmd},
      {"amd spelt out in lower case", "00:00.0 Host bridge: advanced micro devices\n", kDriverAmd},
      {"both vendors", "00:00.0 Host bridge: AMD\n01:00.0 VGA: NVIDIA Corporation\n",
       kDriverNvidia},
      {"neither", "00:00.0 Host bridge: Intel Corporation\n00:02.0 VGA: Red Hat, Inc. QXL\n",
       kDriverDummy},
      {"empty", "", kDriverDummy},
  };
  for (const Case& c : cases) EXPECT_EQ(gpuDriverFromListing(c.listing), c.driver) << c.what;
}

TEST(GpuDriverTest, DetectRunsLspci) {
  struct Case {
    const char* listing;
    Error outcome;
    std::string driver;
  } cases[] = {
      {"01:00.0 VGA compatible controller: NVIDIA Corporation\n", {}, "nvidia"},
      {"00:00.0 Host bridge: AMD\n", {}, "amdgpu"},
      {"00:00.0 Host bridge: Intel\n", {}, "dummy"},
      // A failed or missing lspci counts as no GPU, whatever it printed.
      {"NVIDIA\n", New("exit status 1"), "dummy"},
      {"", New("exec: \"lspci\": executable file not found in $PATH"), "dummy"},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps the recorded lines to this one run, so the check below proves
    // a single lspci call without arguments.
    testing::FakeCommands commands;
    commands.Answer("lspci", c.listing, c.outcome);
    EXPECT_EQ(detectGPUDriver(commands), c.driver) << c.listing;
    EXPECT_EQ(commands.Lines(), std::vector<std::string>{"lspci"});
  }
}

}  // namespace
}  // namespace plimo::xorgconfig
