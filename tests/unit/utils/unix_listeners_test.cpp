#include "services/utils/unix_listeners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/unix_listener.h"

namespace plimo::services {
namespace {

// Lines as the kernel writes them: only a listening stream socket with an address counts,
// never the connections a server accepted on that address.
TEST(UnixListenersTest, ListenerOfALine) {
  struct Case {
    std::string line;
    std::optional<uint64_t> inode;
    std::string address;
  } cases[] = {
      {"Num       RefCount Protocol Flags    Type St Inode Path", std::nullopt, ""},
      {"0000000000000000: 00000002 00000000 00010000 0001 01 557078 @/tmp/.X11-unix/X99", 557078,
       "@/tmp/.X11-unix/X99"},
      {"0000000000000000: 00000002 00000000 00010000 0001 01 557079 /tmp/.X11-unix/X99", 557079,
       "/tmp/.X11-unix/X99"},
      {"0000000000000000: 00000002 00000000 00010000 0001 01   345 @x", 345, "@x"},
      {"0000000000000000: 00000002 00000000 00010000 0001 01 1234 /tmp/a b", 1234, "/tmp/a b"},
      // An accepted connection, a datagram socket, one without an address, a cut line.
      {"0000000000000000: 00000003 00000000 00000000 0001 03 557100 /tmp/.X11-unix/X99",
       std::nullopt, ""},
      {"0000000000000000: 00000002 00000000 00010000 0002 01 557101 /run/log", std::nullopt, ""},
      {"0000000000000000: 00000002 00000000 00010000 0001 01 557102", std::nullopt, ""},
      {"0000000000000000: 00000002 00000000 00010000 0001 01 557103 ", std::nullopt, ""},
      {"0000000000000000: 00000002 00000000 00010000 0001", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<UnixListener> listener = listenerOfLine(c.line);
    ASSERT_EQ(listener.has_value(), c.inode.has_value());
    if (!listener) continue;
    EXPECT_EQ(listener->inode, *c.inode);
    EXPECT_EQ(listener->address, c.address);
  }
}

// A listener of this process on a socket file and one on an abstract name are found by their
// addresses and held by this process alone, which the search of every process finds; a
// client's connection to one is not a listener.
TEST(UnixListenersTest, FindsTheListenersAndWhoHoldsThem) {
  testing::TempDir dir;
  const std::string path = (dir / "listener").string();
  const std::string abstract = (dir / "abstract").string();
  auto inodeOf = [](const UniqueFd& fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd.Get(), &st), 0);
    return static_cast<uint64_t>(st.st_ino);
  };
  const UniqueFd onPath = testing::ListenOnFile(path);
  const UniqueFd onName = testing::ListenOnAbstract(abstract);
  ASSERT_TRUE(onPath.Valid() && onName.Valid());
  const uint64_t pathInode = inodeOf(onPath);
  const uint64_t nameInode = inodeOf(onName);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  std::expected<std::vector<uint64_t>, Error> found =
      listeningSockets({path, "@" + abstract, "@" + path, abstract});
  ASSERT_TRUE(found) << found.error().Text();
  std::sort(found->begin(), found->end());
  std::vector<uint64_t> want = {pathInode, nameInode};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*found, want);
  found = listeningSockets({"@" + path});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->empty()) << "an abstract name is not the file of the same name";

  std::expected<pid_t, Error> sleeper = Spawn({.path = "/bin/sleep", .argv = {"sleep", "60"}});
  ASSERT_TRUE(sleeper) << sleeper.error().Text();
  testing::ChildGuard endSleeper(*sleeper);
  EXPECT_TRUE(holdsSocket(::getpid(), {pathInode}));
  EXPECT_TRUE(holdsSocket(::getpid(), {12345, nameInode}));
  EXPECT_FALSE(holdsSocket(*sleeper, {pathInode, nameInode}));
  EXPECT_FALSE(holdsSocket(::getpid(), {}));

  EXPECT_EQ(socketHolder({nameInode}), ::getpid());
  EXPECT_EQ(socketHolder({pathInode, nameInode}), ::getpid());
  EXPECT_EQ(socketHolder({}), std::nullopt);
  UniqueFd closed = testing::ListenOnFile((dir / "closed").string());
  const uint64_t closedInode = inodeOf(closed);
  closed.Reset();
  EXPECT_EQ(socketHolder({closedInode}), std::nullopt) << "nobody holds a closed socket";
}

}  // namespace
}  // namespace plimo::services
