// Who may open the session's display: while a desktop, GPU or application session runs, a
// second local account (its own uid, its own processes, outside the daemon) tries :99 with
// every authority it can name, and fails; the session's user gets in through the cookie in
// the home folder. Needs root, Xorg with the dummy driver, xvfb-run, xterm and xdpyinfo.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runtime/process.h"
#include "support/session_suite.h"
#include "support/system_bus.h"

namespace plimo::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "plimoxuser";
constexpr char kPassword[] = "Plimo-XAccess-Secret-7730";
constexpr char kOther[] = "plimoxother";
constexpr char kServerAuthorityDir[] = "/run/plimo-launcher/xauth";
constexpr auto kRequestLimit = 90s;

enum class Kind { Desktop, GPU, App };

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Desktop:
      return "Desktop";
    case Kind::GPU:
      return "GPU";
    case Kind::App:
      return "App";
  }
  return "Unknown";
}

struct Outcome {
  bool opened = false;
  std::string text;  // what xdpyinfo printed on failure
};

// xdpyinfo on :99 as `account`, with nothing of the caller's environment but PATH, the
// account's HOME and the given entries.
Outcome openAs(const std::string& account, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"runuser",
                                   "-u",
                                   account,
                                   "--",
                                   "env",
                                   "-i",
                                   "PATH=/usr/bin:/bin",
                                   fmt::format("HOME=/home/{}", account)};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"xdpyinfo", "-display", ":99"});
  CommandResult output;
  const Error err = RunCommandWithOutput({.argv = argv}, output);
  return {.opened = !err, .text = err.Text() + ": " + output.err};
}

mode_t modeOf(const std::string& path, uid_t* owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  *owner = st.st_uid;
  return st.st_mode & 07777;
}

class XAccessTest : public SessionSuite, public ::testing::WithParamInterface<Kind> {
 protected:
  static void SetUpTestSuite() {
    SetUpAccount(kUser, kPassword, "needs root for PAM accounts, runuser and X servers");
    PrepareApplicationHost();
    if (!skip_.empty() || !failure_.empty()) return;
    if (::access("/usr/bin/xdpyinfo", X_OK) != 0) {
      failure_ = "/usr/bin/xdpyinfo is not installed";
      return;
    }
    failure_ = EnsureSystemBus();
    if (!failure_.empty()) return;
    other_ = new TestAccount(kOther);
    if (Error err = other_->Create("Plimo-XAccess-Other-1145")) failure_ = err.Text();
  }
  static void TearDownTestSuite() {
    delete other_;
    other_ = nullptr;
    SessionSuite::TearDownTestSuite();
  }

  HttpReply Start() {
    nlohmann::json body = {{"username", kUser},
                           {"password", kPassword},
                           {"width", 1024},
                           {"height", 768},
                           {"depth", 24}};
    if (GetParam() == Kind::App) {
      body["app"] = "xterm";
      return Post("/app", body.dump(), kRequestLimit);
    }
    body["desktop"] = "xfce4-session";
    body["hardware_accelerated"] = GetParam() == Kind::GPU;
    return Post("/auth", body.dump(), kRequestLimit);
  }

  static inline TestAccount* other_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Sessions, XAccessTest,
                         ::testing::Values(Kind::Desktop, Kind::GPU, Kind::App), kindName);

TEST_P(XAccessTest, AnotherAccountCannotOpenTheDisplayTheUserCan) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Start();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string userFile = XvfbAuthFile(kUser);

  // The user's programs reach the display through the cookie in the home folder.
  ASSERT_TRUE(Eventually([&] { return openAs(kUser, {"XAUTHORITY=" + userFile}).opened; }, 10s))
      << openAs(kUser, {"XAUTHORITY=" + userFile}).text;
  EXPECT_TRUE(openAs(kUser, {}).opened) << "through ~/.Xauthority";

  // The second account names every authority it can think of.
  const std::string ownFile = fmt::format("/home/{}/.Xauthority", kOther);
  ASSERT_TRUE(RunCommand({.argv = {"runuser", "-u", kOther, "--", "xauth", "-f", ownFile, "add",
                                   ":99", ".", "0123456789abcdef0123456789abcdef"}}));
  struct Attempt {
    std::string name;
    std::vector<std::string> env;
  } attempts[] = {
      {"no authority at all", {}},
      {"the user's authority file", {"XAUTHORITY=" + userFile}},
      {"the server's authority file", {fmt::format("XAUTHORITY={}", kServerAuthority)}},
      {"a cookie of its own", {"XAUTHORITY=" + ownFile}},
  };
  for (const Attempt& a : attempts) {
    const Outcome out = openAs(kOther, a.env);
    EXPECT_FALSE(out.opened) << a.name;
    EXPECT_NE(out.text.find("unable to open display"), std::string::npos)
        << a.name << ": " << out.text;
  }

  // The files that hold the cookie: the user's is the user's alone, the server's root's.
  uid_t owner = 0;
  EXPECT_EQ(modeOf(userFile, &owner) & 077, 0u);
  EXPECT_EQ(owner, uid_);
  std::optional<services::XCookie> cookie = CookieIn(userFile);
  ASSERT_TRUE(cookie);
  if (GetParam() != Kind::App) {
    owner = 1;
    EXPECT_EQ(modeOf(kServerAuthorityDir, &owner), 0700u);
    EXPECT_EQ(owner, 0u);
    owner = 1;
    EXPECT_EQ(modeOf(kServerAuthority, &owner), 0600u);
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(CookieIn(kServerAuthority), cookie) << "the server's cookie is the user's";
    // The daemon's own xrandr runs reached the display: the mode was set.
    EXPECT_TRUE(WithMessage("[STAGES]:> error when set screen resolution").empty());
  } else {
    // The daemon's window fitting reached the display with the cookie.
    EXPECT_TRUE(Eventually([&] { return !WithMessage("check resizable").empty(); }, 20s));
    EXPECT_TRUE(WithMessage("error when connecting to the X server").empty());
  }
  // The cookie never reaches the log.
  std::string hex;
  cookie->AppendHex(hex);
  EXPECT_EQ((daemon_->Stdout() + daemon_->Stderr()).find(hex), std::string::npos);
}

// The daemon owns only the entries of :99 in the user's file: the user's cookie for another
// display (a console login's :0, here :5) stays through every kind of start, and the file stays
// the user's own.
TEST_P(XAccessTest, TheUsersEntriesForOtherDisplaysStay) {
  const std::string userFile = XvfbAuthFile(kUser);
  const std::string cookie5 = "55555555555555555555555555555555";
  const std::vector<std::string> xauth = {"runuser", "-u", kUser, "--", "xauth", "-f", userFile};
  std::vector<std::string> argv = xauth;
  argv.push_back("-q");
  ASSERT_TRUE(RunCommand({.argv = argv, .input = fmt::format("add :5 . {}\n", cookie5)}));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Start();
  ASSERT_EQ(r.status, 200) << r.body;

  argv = xauth;
  argv.insert(argv.end(), {"list", ":5"});
  std::expected<CommandResult, Error> listed = RunCommand({.argv = argv});
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->out.ends_with(fmt::format("/unix:5  MIT-MAGIC-COOKIE-1  {}\n", cookie5)))
      << listed->out;
  EXPECT_TRUE(CookieIn(userFile)) << "no entry of :99 beside it";
  uid_t owner = 0;
  EXPECT_EQ(modeOf(userFile, &owner), 0600u);
  EXPECT_EQ(owner, uid_);
}

}  // namespace
}  // namespace plimo::testing
