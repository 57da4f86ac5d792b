#include "services/launcherservice/x_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "server/gatewayerrors/errors.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace plimo::services {
namespace {

// The lock counts only while its pid is an X server: a process of an X server program (the
// very file, not one of the same name), or one that listens on the display's socket. After a
// crash the pid may name anything else; that lock is stale and goes with the socket file.
TEST(XFilesTest, LockCountsOnlyWhileItsPidIsAnXServer) {
  enum Names { Sleep, ServerProgram, SameNameElsewhere, ListenerOnTheSocket, ThisProcess };
  struct Case {
    std::string name;
    Names names;
    bool held;
  } cases[] = {
      {"a live sleep", Sleep, false},
      {"a process of an X server program", ServerProgram, true},
      {"a program of the same name elsewhere", SameNameElsewhere, false},
      {"a process listening on the display's socket file", ListenerOnTheSocket, true},
      {"a live process that does not listen", ThisProcess, false},
  };
  testing::TempDir programs;
  const std::filesystem::path server = testing::CopySleeper(programs.Path(), "Xserver");
  std::filesystem::create_directory(programs / "other");
  const std::filesystem::path sameName = testing::CopySleeper(programs / "other", "Xserver");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    XDisplayFiles files{.lock = (dir / ".X99-lock").string(),
                        .socket = (dir / "X99").string(),
                        .abstractSocket = (dir / "X99").string(),
                        .serverPrograms = {server.string()}};
    std::optional<testing::ChildGuard> child;
    UniqueFd listener;
    pid_t pid = ::getpid();
    if (c.names == Sleep || c.names == ServerProgram || c.names == SameNameElsewhere) {
      const std::string path = c.names == Sleep           ? "/bin/sleep"
                               : c.names == ServerProgram ? server.string()
                                                          : sameName.string();
      std::expected<pid_t, Error> started = Spawn({.path = path, .argv = {path, "60"}});
      ASSERT_TRUE(started) << started.error().Text();
      child.emplace(*started);
      pid = *started;
    }
    if (c.names == ListenerOnTheSocket) {
      listener = testing::ListenOnFile(files.socket);
      ASSERT_TRUE(listener.Valid());
    } else {
      testing::WriteFile(files.socket, "");
    }
    testing::WriteFile(files.lock, fmt::format("{:10}\n", pid));

    testing::StdoutCapture capture;
    const Error err = deleteTempFiles(files);
    if (c.held) {
      EXPECT_TRUE(Is(err, gatewayerrors::ErrDisplayInUse)) << err.Text();
      EXPECT_EQ(err.Text(), fmt::format("display :99 is held by another X server: its lock "
                                        "names the X server {}",
                                        pid));
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(std::filesystem::exists(files.lock), c.held);
    EXPECT_EQ(std::filesystem::exists(files.socket), c.held);
  }
}

}  // namespace
}  // namespace plimo::services
