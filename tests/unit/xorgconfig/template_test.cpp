/*
 * Checks the generated Xorg configuration files, first as rendered text and then as files on disk.
 * The render tests and the generator tests share the same expected files, so a generator must get
 * from cvt the very mode that the render tests pass in by hand. The generators also clear two
 * files at fixed paths, which the fixture plants beforehand and looks for afterwards. Those paths
 * are shared by the whole machine, so these tests must not run at the same time as other users of
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fake_commands.h"
#include "support/temp_dir.h"
#include "utils/xorgconfig/common.h"
#include "utils/xorgconfig/dummy_template.h"
#include "utils/xorgconfig/gpu_template.h"

namespace plimo::xorgconfig {
namespace {

namespace fs = std::filesystem;
using testing::FakeCommands;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// An empty result is reported here, so that a missing file cannot pass as a match for empty
// output.
std::string readExpected(const std::string& name) {
  fs::path file = fs::path(PLIMO_SOURCE_DIR) / "tests/unit/xorgconfig/testdata" / name;
  std::string text = ReadFile(file);
  EXPECT_FALSE(text.empty()) << "missing " << file;
  return text;
}

constexpr char kMode1080[] = "173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync";
constexpr char kMode1024[] = "109.00 1280 1368 1496 1712 1024 1027 1034 1063 -hsync +vsync";

// The mode name is passed without quotes, as the template writes them itself; the name
// parseModeline returns still has its own and would come out doubled.
TEST(RenderTest, DummyFileByteForByte) {
  EXPECT_EQ(renderDummyXorgConf({.ModelineName = "1920x1080_60.00",
                                 .ModelineData = kMode1080,
                                 .Width = 1920,
                                 .Height = 1080,
                                 .Depth = 24}),
            readExpected("dummy_1920x1080_24.conf"));
  EXPECT_EQ(renderDummyXorgConf({.ModelineName = "1280x1024_60.00",
                                 .ModelineData = kMode1024,
                                 .Width = 1280,
                                 .Height = 1024,
                                 .Depth = 24}),
            readExpected("dummy_1280x1024_24.conf"));
}

TEST(RenderTest, GpuFileByteForByte) {
  EXPECT_EQ(renderGPUXorgConf({.ModelineName = "1920x1080_60.00",
                               .ModelineData = kMode1080,
                               .Depth = 24,
                               .Driver = "nvidia"}),
            readExpected("gpu_nvidia_1920x1080_24.conf"));
  EXPECT_EQ(renderGPUXorgConf({.ModelineName = "1280x1024_60.00",
                               .ModelineData = kMode1024,
                               .Depth = 24,
                               .Driver = "amdgpu"}),
            readExpected("gpu_amdgpu_1280x1024_24.conf"));
}

// Braces, a percent sign and a quote in the values must survive, which a second formatting pass
// over the finished text would break. Nothing is escaped or range-checked either: a width of -1 is
// written as it stands.
TEST(RenderTest, ValuesAreWrittenAsTheyAre) {
  std::string text = renderDummyXorgConf(
      {.ModelineName = "a{b}\"c", .ModelineData = "%s {}", .Width = -1, .Height = 0, .Depth = 8});
  EXPECT_NE(text.find("    Modeline \"a{b}\"c\" %s {}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\tVirtual -1 0\n"), std::string::npos) << text;
}

// The generators clear the two fixed files first; these tests own them while they run.
class GenerateTest : public ::testing::Test {
 protected:
  // symlink_status does not follow links, so even a link that points nowhere counts as still
  // present.
  void ExpectFixedFilesGone() {
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(kDummyConfigPath))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(kGPUConfigPath))));
  }
  // Without these files in place first, finding them absent later would not show that a generator
  // removed them.
  void PlantFixedFiles() {
    WriteFile(std::string(kDummyConfigPath), "old");
    WriteFile(std::string(kGPUConfigPath), "old");
  }
  // ReadFile alone could be satisfied through a link, so lstat confirms that the path itself is a
  // regular file. Mode 0644 lets accounts other than the owner read the configuration.
  void ExpectWritten(const fs::path& path, const std::string& expectedFile) {
    EXPECT_EQ(ReadFile(path), readExpected(expectedFile));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }

  // googletest builds a new fixture object for each test, so no output file carries over from one
  // test to the next.
  TempDir dir_;
};

TEST_F(GenerateTest, DummyWithTheRealCvtClearsTheFixedFiles) {
  PlantFixedFiles();
  fs::path path = dir_ / "plimo-launcher-xorg.conf";
  ASSERT_FALSE(GenerateDummyXorgConf(SystemCommands(), path, 1920, 1080, 24, 60));
  ExpectWritten(path, "dummy_1920x1080_24.conf");
  ExpectFixedFilesGone();

  // A second generation at the same place replaces the file.
  ASSERT_FALSE(GenerateDummyXorgConf(SystemCommands(), path, 1280, 1024, 24, 60));
  ExpectWritten(path, "dummy_1280x1024_24.conf");
}

// The output path starts as a link to victim. Afterwards it must be a regular file with the new
// content, and victim must be untouched, so the link is replaced and not opened for writing.
TEST_F(GenerateTest, WritesThroughNoPlantedLink) {
  fs::path victim = dir_ / "victim";
  WriteFile(victim, "keep");
  fs::path path = dir_ / "xorg.conf";
  fs::create_symlink(victim, path);
  ASSERT_FALSE(GenerateDummyXorgConf(SystemCommands(), path, 1920, 1080, 24, 60));
  ExpectWritten(path, "dummy_1920x1080_24.conf");
  EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(GenerateTest, CvtFailuresWriteNothing) {
  struct Case {
    const char* output;
    Error outcome;
    std::string error;
    bool parseError;
  } cases[] = {
      {"", New("exit status 1"), "exit status 1", false},
      {"# 1920x1080 59.96 Hz\n", {}, "failed to parse modeline", true},
  };
  for (const Case& c : cases) {
    FakeCommands commands;
    // A card is reported so that the GPU generator takes its own route and not the dummy fallback;
    // both routes need a mode from cvt.
    commands.Answer("lspci", "NVIDIA\n");
    commands.Answer("cvt", c.output, c.outcome);
    PlantFixedFiles();
    fs::path path = dir_ / "out.conf";
    // Both generators have the same signature, which lets one list hold them and one set of checks
    // serve both.
    for (auto generate : {GenerateDummyXorgConf, GenerateGPUXorgConf}) {
      Error err = generate(commands, path, 1920, 1080, 24, 60);
      ASSERT_TRUE(err) << c.error;
      EXPECT_EQ(err.Text(), c.error);
      // Only the unusable output equals ErrParseModeline; a failed cvt run keeps its own error.
      EXPECT_EQ(err == ErrParseModeline, c.parseError);
      EXPECT_FALSE(fs::exists(path));
      // The fixed files must be gone even though generation failed, so clearing them cannot wait
      // for a successful cvt.
      ExpectFixedFilesGone();
    }
  }
}

TEST_F(GenerateTest, GpuFileForTheDetectedCard) {
  struct Case {
    const char* lspci;
    Error outcome;
    const char* expected;
    int64_t width, height;
  } cases[] = {
      {"01:00.0 VGA compatible controller: NVIDIA Corporation GA102\n", {},
       "gpu_nvidia_1920x1080_24.conf", 1920, 1080},
      {"00:00.0 Host bridge: Advanced Micro Devices, Inc. [AMD] Root Complex\n", {},
       "gpu_amdgpu_1280x1024_24.conf", 1280, 1024},
      // No card, or no listing: the dummy format, Virtual line included, at the same path.
      {"00:00.0 Host bridge: Intel Corporation\n", {}, "dummy_1920x1080_24.conf", 1920, 1080},
      {"", New("exit status 1"), "dummy_1280x1024_24.conf", 1280, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lspci);
    // The real cvt makes the modes; lspci is ours.
    FakeCommands commands;
    // Commands without a prepared answer go to the real system, which here means cvt.
    commands.OnRun([](const Command& cmd, CommandResult& output) {
      return SystemCommands().Run(cmd, output);
    });
    commands.Answer("lspci", c.lspci, c.outcome);
    PlantFixedFiles();
    // The same path serves all four cases, so each later run also has to replace the file left by
    // the one before.
    fs::path path = dir_ / "plimo-launcher-gpu-xorg.conf";
    ASSERT_FALSE(GenerateGPUXorgConf(commands, path, c.width, c.height, 24, 60));
    ExpectWritten(path, c.expected);
    ExpectFixedFilesGone();
  }
}

// The missing directory is not created. The comparison ends at the directory's name, leaving open
// which file inside it the error mentions.
TEST_F(GenerateTest, UnwritableDirectoryIsTheOpenError) {
  Error err = GenerateDummyXorgConf(SystemCommands(), dir_ / "missing" / "xorg.conf", 1920, 1080, 24, 60);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("open " + (dir_ / "missing").string())) << err.Text();
}

}  // namespace
}  // namespace plimo::xorgconfig
