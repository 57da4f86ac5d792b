/*
 * Checks the helpers that read and write whole texts on a descriptor, and the two path checks,
 * against real pipes, sockets, directories and links. Where a transfer can outgrow the kernel's
 * buffer, a second thread works the other end, and resetting the writer's UniqueFd gives the
 * reader its end of data. Failures are compared by their full text, which starts with the action
 * and the name of what was acted on.
 */
#include "runtime/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/unique_fd.h"
#include "support/temp_dir.h"

namespace plimo {
namespace {

namespace fs = std::filesystem;
using testing::MakeEntryKinds;
using testing::TempDir;

TEST(WriteAllTest, WritesMoreThanAPipeHoldsAtOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd reader(fds[0]);
  UniqueFd writer(fds[1]);
  // One MiB is well above the 64 KiB a Linux pipe holds by default, so WriteAll has to block until
  // the drain thread makes room.
  std::string data(1 << 20, '\0');
  // As 7 is odd, the pattern passes through all 256 byte values, null included, before it repeats.
  // Code that stopped at a null byte would fail on the first one.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread drain([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(reader.Get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  Error err = WriteAll(writer.Get(), data, "pipe");
  // Closing the write end is what makes read return 0 and ends the drain thread. A join before it
  // would wait forever.
  writer.Reset();
  drain.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, FailureNamesWhatWasWritten) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  // The descriptor is open for reading only, so write(2) fails with EBADF.
  EXPECT_EQ(WriteAll(fd.Get(), "x", "the record").Text(), "write the record: Bad file descriptor");
  // Nothing to write is a success, even on the descriptor that just refused one byte.
  EXPECT_FALSE(WriteAll(fd.Get(), "", "nothing"));
}

// Reads until the end however the text comes (here in pieces through a pipe), up to the limit
// and not a byte over it.
TEST(ReadAllTest, ReadsToTheEndWithinTheLimit) {
  struct Case {
    const char* name;
    size_t size;
    size_t limit;
    bool whole;
  } cases[] = {
      {"empty", 0, 16, true},
      {"exactly the limit", 10000, 10000, true},
      {"one byte over", 10001, 10000, false},
      {"far over", 1 << 20, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd reader(fds[0]);
    UniqueFd writer(fds[1]);
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::thread feed([&] {
      for (size_t at = 0; at < data.size();) {
        // send works on sockets only, hence the socket pair. MSG_NOSIGNAL makes a send to a closed
        // reader fail with an error, where SIGPIPE would end the test program. With no short
        // sends, 10001 bytes go out as ten pieces of 1000 and one of 1.
        const ssize_t n = ::send(writer.Get(), data.data() + at,
                                 std::min<size_t>(1000, data.size() - at), MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader stopped at its limit
        at += static_cast<size_t>(n);
      }
      writer.Reset();
    });
    std::expected<std::string, Error> got = ReadAll(reader.Get(), c.limit, "the pipe");
    // This must come before the join. With 1 MiB to send and a limit of 100, the feeding thread
    // may be blocked on a full socket buffer, and closing the reader is what ends its send.
    reader.Reset();
    feed.join();
    if (c.whole) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), fmt::format("read the pipe: more than {} bytes", c.limit));
    }
  }
  // A directory opens for reading, but read(2) on it fails with EISDIR, which gives a plain read
  // error.
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(ReadAll(dir.Get(), 16, "/").error().Text(), "read /: Is a directory");
}

TEST(PathExistsTest, OnlyAMissingEntryIsNoWithoutError) {
  TempDir dir;
  MakeEntryKinds(dir);
  // An empty error means a plain yes or no.
  struct Case {
    fs::path path;
    bool exists;       // PathExists: through links
    bool entryExists;  // EntryExists: the entry itself
    // The system message PathExists must report. EntryExists reports the same one only where
    // entryExists is false.
    std::string error;
  } cases[] = {
      {dir / "file", true, true, ""},
      {dir.Path(), true, true, ""},
      {dir / "link", true, true, ""},
      {dir / "dangling", false, true, ""},
      {dir / "missing", false, false, ""},
      {dir / "missing-dir" / "file", false, false, ""},
      {dir / "loop", false, true, "Too many levels of symbolic links"},
      {dir / "file" / "below", false, false, "Not a directory"},
  };
  for (const Case& c : cases) {
    std::expected<bool, Error> path = PathExists(c.path);
    std::expected<bool, Error> entry = EntryExists(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.path << ": " << path.error().Text();
      EXPECT_EQ(*path, c.exists) << c.path;
    } else {
      ASSERT_FALSE(path) << c.path;
      EXPECT_EQ(path.error().Text(), "stat " + c.path.string() + ": " + c.error);
    }
    // The two checks part on "loop": stat follows the link and fails, while lstat finds the link
    // itself, so EntryExists must say yes although the row has an error. For "file/below" both
    // fail.
    if (c.error.empty() || c.entryExists) {
      ASSERT_TRUE(entry) << c.path << ": " << entry.error().Text();
      EXPECT_EQ(*entry, c.entryExists) << c.path;
    } else {
      ASSERT_FALSE(entry) << c.path;
      EXPECT_EQ(entry.error().Text(), "lstat " + c.path.string() + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace plimo
