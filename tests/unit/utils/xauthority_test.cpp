// The session's X cookie: the X server's authority file (ours alone, never written through
// something planted), the cookie read back from xauth's listing, and the cookie itself.
#include "services/utils/xauthority.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "runtime/process.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Checks how an X cookie is parsed, printed, picked out of an xauth listing and stored for the
// server. Two tests work on strings alone; the other two write real files under a temporary
// directory. What writeServerAuthority stores is compared byte for byte, then listed by the real
// xauth and passed to cookieFromNlist, so writer and reader are held to one format. Display 99 is
// used throughout, hence the recurring 3939 and X99.
constexpr char kProtocolHex[] = "4d49542d4d414749432d434f4f4b49452d31";  // MIT-MAGIC-COOKIE-1
constexpr char kCookieHex[] = "00112233445566778899aabbccddeeff";

// Malformed hex is recorded as a failure without ending the test; a random cookie is then returned
// so that an empty optional is not dereferenced.
XCookie cookieOf(std::string_view hex) {
  std::optional<XCookie> cookie = XCookie::FromHex(hex);
  EXPECT_TRUE(cookie) << hex;
  return cookie.value_or(*XCookie::Generate());
}

std::string hexOf(const XCookie& cookie) {
  std::string out;
  cookie.AppendHex(out);
  return out;
}

// Uses lstat so that a link reports its own mode, not its target's. The mask drops the file type
// but keeps the sticky and set-id bits.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(XCookieTest, FreshRandomBytesWrittenAsLowercaseHex) {
  std::expected<XCookie, Error> a = XCookie::Generate();
  std::expected<XCookie, Error> b = XCookie::Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const std::string hex = hexOf(*a);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_EQ(XCookie::FromHex(hex), *a);
  EXPECT_EQ(hexOf(cookieOf("00112233445566778899AABBCCDDEEFF")), kCookieHex);
  // A cookie is exactly 32 hex digits. The list holds 0, 4, 31 and 34 digits, then two strings of
  // the right length spoilt by one character, a blank and a g.
  for (std::string_view bad :
       {"", "0011", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff00",
        "0011223344556677889 aabbccddeeff", "g0112233445566778899aabbccddeeff"}) {
    EXPECT_FALSE(XCookie::FromHex(bad)) << bad;
  }
}

TEST(XCookieTest, CookieOfTheDisplayInXauthsListing) {
  // An nlist line is the family, then length and value for address, display, protocol and cookie.
  // Lengths are hex byte counts: 0002 covers 3939 (the characters 99), 0012 the 18-byte protocol
  // name, 0010 the 16-byte cookie.
  const std::string local =
      fmt::format("0100 0004 686f7374 0002 3939 0012 {} 0010 {}", kProtocolHex, kCookieHex);
  // Family ffff stands for every address. Its address is empty, which leaves two blanks in a row
  // before the display's length.
  const std::string wild =
      fmt::format("ffff 0000  0002 3939 0012 {} 0010 {}", kProtocolHex, kCookieHex);
  const std::string otherDisplay = fmt::format(
      "0100 0004 686f7374 0002 3938 0012 {} 0010 ffeeddccbbaa99887766554433221100", kProtocolHex);
  // The right protocol name plus one byte, 41, with its length raised to 0013. Comparing only the
  // start of the name would return the wrong cookie.
  const std::string otherProtocol = fmt::format(
      "0100 0004 686f7374 0002 3939 0013 {}41 0010 ffeeddccbbaa99887766554433221100", kProtocolHex);
  struct Case {
    std::string name;
    std::string listing;
    std::optional<std::string> cookie;
  } cases[] = {
      {"an entry of the host", local + "\n", kCookieHex},
      {"an entry of every address", wild + "\n", kCookieHex},
      {"another display first", otherDisplay + "\n" + local + "\n", kCookieHex},
      {"another protocol first", otherProtocol + "\n" + wild, kCookieHex},
      {"another display only", otherDisplay + "\n", std::nullopt},
      {"a short cookie",
       fmt::format("0100 0004 686f7374 0002 3939 0012 {} 0008 0011223344556677", kProtocolHex),
       std::nullopt},
      {"a length that does not match",
       fmt::format("0100 0004 686f7374 0002 3939 0012 {} 0010 0011223344556677", kProtocolHex),
       std::nullopt},
      {"a message instead", "xauth:  file /home/u/.Xauthority does not exist\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<XCookie> got = cookieFromNlist(c.listing, 99);
    ASSERT_EQ(got.has_value(), c.cookie.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(hexOf(*got), *c.cookie) << c.name;
    }
  }
}

// The server's file as the X server and xauth read it: one entry, the cookie of display 99.
TEST(ServerAuthorityTest, OneEntryInAFolderOfOursAlone) {
  TempDir tmp;
  const std::string dir = tmp / "run" / "xauth";
  const std::string path = serverAuthorityPath(dir, 99);
  EXPECT_EQ(path, dir + "/X99");
  // 0277 also removes the owner's write bit, so a file merely created with 0600 would end up 0400.
  // The second round also replaces the first round's file with a new cookie.
  for (mode_t mask : {022, 0277}) {
    const XCookie cookie = *XCookie::Generate();
    // The umask belongs to the whole process, so it is restored before an assertion can leave the
    // test.
    const mode_t old = ::umask(mask);
    Error err = writeServerAuthority(dir, 99, cookie);
    ::umask(old);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    // The zero bytes call for an explicit length: 2 family, 2 address length, 4 display, 20
    // protocol, 2 cookie length make 30. The literal is split before 99 because those digits would
    // otherwise extend the \x02 escape.
    std::string expected(
        "\xff\xff\x00\x00\x00\x02"
        "99\x00\x12MIT-MAGIC-COOKIE-1\x00\x10",
        30);
    expected.append(reinterpret_cast<const char*>(cookie.Bytes().data()), XCookie::kSize);
    EXPECT_EQ(ReadFile(path), expected);

    std::expected<CommandResult, Error> listed =
        RunCommand({.argv = {"xauth", "-f", path, "nlist"}});
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ(cookieFromNlist(listed->out, 99), cookie) << listed->out;
  }
  ASSERT_FALSE(removeServerAuthority(dir, 99));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(removeServerAuthority(dir, 99));
}

// Nothing another account could have put in the way is written through or trusted.
TEST(ServerAuthorityTest, PlantedFoldersAndLinksAreRefused) {
  const XCookie cookie = *XCookie::Generate();
  struct Case {
    std::string name;
    std::function<void(const fs::path& top)> plant;
    std::string error;  // how the error begins; empty: written, the planted thing left alone
  } cases[] = {
      {"the folder is a link",
       [](const fs::path& top) {
         fs::create_directories(top / "elsewhere");
         fs::create_directories(top / "run");
         // Owner-only, so that the link itself and not its target's mode is the reason for the
         // refusal.
         fs::permissions(top / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(top / "elsewhere", top / "run" / "xauth");
       },
       "open {dir}: "},
      {"the folder is open to others",
       [](const fs::path& top) {
         fs::create_directories(top / "run" / "xauth");
         fs::permissions(top / "run" / "xauth", fs::perms(0755));
       },
       "{dir} is not ours alone (owner {uid}, mode 755)"},
      {"the folder above is writable by others",
       [](const fs::path& top) {
         fs::create_directories(top / "run");
         fs::permissions(top / "run", fs::perms(01777));
       },
       "{top}/run is not ours alone (owner {uid}, mode 1777)"},
      {"the file is a link",
       [](const fs::path& top) {
         fs::create_directories(top / "run" / "xauth");
         // The folder passes the ownership check here, so the link at X99 is reached; it must be
         // replaced, not followed.
         fs::permissions(top / "run" / "xauth", fs::perms::owner_all);
         fs::create_symlink(top / "victim", top / "run" / "xauth" / "X99");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path& top = tmp.Path();
    WriteFile(top / "victim", "precious");
    c.plant(top);
    const std::string dir = top / "run" / "xauth";
    Error err = writeServerAuthority(dir, 99, cookie);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_FALSE(fs::is_symlink(dir + "/X99"));
    } else {
      const std::string want =
          fmt::format(fmt::runtime(c.error), fmt::arg("dir", dir), fmt::arg("top", top.string()),
                      fmt::arg("uid", ::geteuid()));
      EXPECT_TRUE(err.Text().starts_with(want)) << err.Text();
    }
    EXPECT_EQ(ReadFile(top / "victim"), "precious");
    EXPECT_FALSE(fs::exists(top / "elsewhere" / "X99"));
  }
}

}  // namespace
}  // namespace plimo::services
