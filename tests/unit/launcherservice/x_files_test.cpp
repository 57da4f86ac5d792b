#include "services/launcherservice/x_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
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
// crash the pid may name anything else; that lock is stale and goes with the socket file. A
// held display's error and error record name the process that holds it and its user: the X
// server of the lock, or, with no lock, the one that listens on the abstract socket.
TEST(XFilesTest, LockCountsOnlyWhileItsPidIsAnXServer) {
  enum Holder {
    Sleep,
    ServerProgram,
    SameNameElsewhere,
    ListenerOnTheSocket,
    ThisProcess,
    AbstractListener
  };
  struct Case {
    std::string name;
    Holder holder;
    std::string held;  // how the error names the holder; empty: the display is free
  } cases[] = {
      {"a live sleep", Sleep, ""},
      {"a process of an X server program", ServerProgram, "its lock names the X server"},
      {"a program of the same name elsewhere", SameNameElsewhere, ""},
      {"a process listening on the display's socket file", ListenerOnTheSocket,
       "its lock names the X server"},
      {"a live process that does not listen", ThisProcess, ""},
      {"no lock, a listener on the abstract socket", AbstractListener,
       "a server takes connections on its socket:"},
  };
  testing::TempDir programs;
  const std::filesystem::path server = testing::CopySleeper(programs.Path(), "Xserver");
  std::filesystem::create_directory(programs / "other");
  const std::filesystem::path sameName = testing::CopySleeper(programs / "other", "Xserver");
  const std::string user = ::getpwuid(::getuid())->pw_name;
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
    if (c.holder == Sleep || c.holder == ServerProgram || c.holder == SameNameElsewhere) {
      const std::string path = c.holder == Sleep           ? "/bin/sleep"
                               : c.holder == ServerProgram ? server.string()
                                                           : sameName.string();
      std::expected<pid_t, Error> started = Spawn({.path = path, .argv = {path, "60"}});
      ASSERT_TRUE(started) << started.error().Text();
      child.emplace(*started);
      pid = *started;
    }
    if (c.holder == ListenerOnTheSocket) {
      listener = testing::ListenOnFile(files.socket);
      ASSERT_TRUE(listener.Valid());
    } else {
      testing::WriteFile(files.socket, "");
    }
    if (c.holder == AbstractListener) {
      listener = testing::ListenOnAbstract(files.abstractSocket);
      ASSERT_TRUE(listener.Valid());
    } else {
      testing::WriteFile(files.lock, fmt::format("{:10}\n", pid));
    }

    testing::StdoutCapture capture;
    const Error err = deleteTempFiles(files);
    const std::optional<nlohmann::json> record =
        testing::FindRecord(capture.Records(), "the display is held by another X server");
    if (!c.held.empty()) {
      EXPECT_TRUE(Is(err, gatewayerrors::ErrDisplayInUse)) << err.Text();
      EXPECT_EQ(err.Text(),
                fmt::format("display :99 is held by another X server: {} process {} of user {} "
                            "(uid {})",
                            c.held, pid, user, ::getuid()));
      EXPECT_TRUE(record) << capture.Text();
      if (record) {
        EXPECT_EQ((*record)["error"], err.Text());
        EXPECT_EQ((*record)["holder pid"], pid);
        EXPECT_EQ((*record)["holder user"], user);
      }
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_FALSE(record) << capture.Text();
    }
    EXPECT_EQ(std::filesystem::exists(files.lock), !c.held.empty() && c.holder != AbstractListener);
    EXPECT_EQ(std::filesystem::exists(files.socket), !c.held.empty());
  }
}

}  // namespace
}  // namespace plimo::services
