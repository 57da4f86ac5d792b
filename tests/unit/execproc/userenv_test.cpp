#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "logger/logger.h"
#include "services/utils/userenv.h"
#include "services/launcherservice/launch_service.h"
#include "support/launch_parts.h"
#include "support/fake_commands.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeCommands;
using testing::FindRecord;
using testing::MakeEntryKinds;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::StderrCapture;
using testing::StdoutCapture;
using testing::TempDir;
using testing::WriteFile;

// Sets an environment variable for the scope's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Puts back the earlier value, or removes the variable if there was none; an empty earlier value
  // still counts as set.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Fails every command with "exit status N" when `status` is not 0.
void exitWith(FakeCommands& commands, int status) {
  // An empty Error means success, so status 0 lets the commands succeed.
  commands.FailWith(status == 0 ? Error{} : Errorf("exit status {}", status));
}

// Relies on the host's account database having the usual root entry.
TEST(LookupAccountTest, KnownAndUnknownNames) {
  std::expected<Account, Error> root = LookupAccount("root");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->Uid, "0");
  EXPECT_EQ(root->Gid, "0");
  EXPECT_EQ(root->Username, "root");
  EXPECT_EQ(root->HomeDir, "/root");

  std::expected<Account, Error> missing = LookupAccount("plimo-no-such-user");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "user: unknown user plimo-no-such-user");
}

// The largest id accepted is 4294967294, one below the reserved value; 4294967296 no longer fits
// in 32 bits. Signs, spaces, trailing letters and paths are refused rather than cut down to their
// digits, so "10x" does not become 10.
TEST(ParseAccountIdTest, DecimalIdsOnly) {
  struct Case {
    std::string text;
    std::optional<uint32_t> id;
  } cases[] = {
      {"0", 0},           {"1001", 1001}, {"4294967294", 4294967294u},
      {"4294967295", {}},  // -1 means "unchanged" to chown
      {"4294967296", {}}, {"", {}},       {"-1", {}},
      {"10x", {}},        {" 10", {}},    {"../../etc", {}},
  };
  for (const Case& c : cases) {
    std::expected<uint32_t, Error> id = parseAccountId(c.text);
    if (c.id) {
      // An assertion, not an expectation, because the next line dereferences the result.
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(*id, *c.id);
    } else {
      EXPECT_FALSE(id) << c.text;
    }
  }
}

TEST(InitKavraTest, EnvironmentIsOursThenRuntimeDirThenDisplay) {
  // An inherited DISPLAY stays where it is; the session's own comes last.
  ScopedEnv inherited("DISPLAY", ":0");
  struct Case {
    int sudoStatus;
    int64_t display;
  } cases[] = {{0, 99}, {1, 99}, {0, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("sudo status {}, display {}", c.sudoStatus, c.display));
    FakeCommands commands;
    exitWith(commands, c.sudoStatus);
    StdoutCapture out;

    std::vector<std::string> expected = CurrentEnvironment();
    const std::vector<std::string> env =
        initKavra(commands, {.Uid = "0", .Gid = "0", .Username = "root"}, c.display);

    expected.push_back("XDG_RUNTIME_DIR=/run/user/0");
    expected.push_back(fmt::format("DISPLAY=:{}", c.display));
    EXPECT_EQ(env, expected);
    EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:0"), env.end());
    EXPECT_THAT(commands.Lines(), ElementsAre("sudo mkhomedir_helper root"));

    std::optional<nlohmann::json> record = FindRecord(out.Records(), "failed to create home dir");
    if (c.sudoStatus == 0) {
      EXPECT_FALSE(record);
    } else {
      ASSERT_TRUE(record);
      EXPECT_EQ(record->value("Level", ""), "error");
      EXPECT_EQ(record->value("error", ""), "exit status 1");
    }
  }
}

TEST(IsFileExistTest, OnlyAMissingPathIsFalseWithoutError) {
  TempDir dir;
  MakeEntryKinds(dir);
  struct Case {
    std::string path;
    bool exists;
    // Empty when the call should succeed; otherwise the expected reason, and `exists` is not
    // looked at.
    std::string error;
  } cases[] = {
      {dir / "file", true, ""},
      {dir.Path().string(), true, ""},
      {dir / "link", true, ""},
      {dir / "missing", false, ""},
      {dir / "dangling", false, ""},
      {dir / "file" / "below", false, "Not a directory"},
      {dir / "loop", false, "Too many levels of symbolic links"},
  };
  // Links are followed, so "dangling" counts as missing just as "missing" does. A path below a
  // regular file and a link loop are errors instead, because there the answer is not a plain no.
  for (const Case& c : cases) {
    std::expected<bool, Error> got = isFileExist(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Text();
      EXPECT_EQ(*got, c.exists) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Text(), fmt::format("stat {}: {}", c.path, c.error));
    }
  }
}

// The last case has a usable uid and a broken gid. It shows that both ids are parsed before the
// directory is made: had the uid alone been enough, /run/user/4294967290 could be left behind.
TEST(MakeRunUserDirTest, BrokenIdsCreateNothing) {
  struct Case {
    std::string uid, gid;
  } cases[] = {{"", "0"}, {"abc", "0"}, {"../../tmp", "0"}, {"4294967290", "x"}};
  for (const Case& c : cases) {
    EXPECT_TRUE(makeRunUserDir({.Uid = c.uid, .Gid = c.gid, .Username = "u"})) << c.uid;
  }
  EXPECT_FALSE(fs::exists("/run/user/4294967290"));
}

// The -h option makes chown act on a symbolic link itself. The path is built from the user name
// under /home, and the command's error comes back unchanged.
TEST(ChownICEauthorityTest, ChangesTheLinkNotItsTarget) {
  for (int status : {0, 1}) {
    FakeCommands commands;
    exitWith(commands, status);
    Error err = chownICEauthority(commands, "alice");
    EXPECT_EQ(err.Text(), status == 0 ? "" : "exit status 1");
    EXPECT_THAT(commands.Lines(),
                ElementsAre("sudo chown -h alice:alice /home/alice/.ICEauthority"));
  }
}

TEST(OsConfigurationTest, NothingButOnRedOS) {
  FakeCommands commands;
  // These ids would make makeRunUserDir fail, so a result without an error shows that the step was
  // not even tried.
  const Account account{.Uid = "bad", .Gid = "bad", .Username = "alice"};
  // The distribution name must match exactly: a version suffix, another letter case or a trailing
  // space is enough to skip the configuration.
  for (std::string distr : {"Astra Linux", "RED OS 7.3", "red os", "RED OS ", ""}) {
    StderrCapture err;
    EXPECT_FALSE(testing::NewLaunchParts(distr, commands)->starter.osConfiguration(account, {.Username = "alice"}))
        << distr;
    EXPECT_THAT(err.Records(), IsEmpty()) << distr;
  }
  EXPECT_THAT(commands.Lines(), IsEmpty());
}

TEST(OsConfigurationTest, RunUserDirFailureIsReturnedAndStopsThere) {
  FakeCommands commands;
  StdoutCapture out;
  StderrCapture stderrCapture;
  Error err = testing::NewLaunchParts("RED OS", commands)
                  ->starter.osConfiguration({.Uid = "bad", .Gid = "0", .Username = "alice"},
                                   {.Username = "alice"});
  // The expected text comes from the helper itself, which fails on the uid "bad" before touching
  // the disk, so the two cannot drift apart.
  EXPECT_EQ(err.Text(), makeRunUserDir({.Uid = "bad", .Gid = "0"}).Text());
  ASSERT_TRUE(err);

  // The default logger on standard error: no caller, and nothing on the service logger.
  std::vector<nlohmann::json> records = stderrCapture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("Level", ""), "error");
  EXPECT_EQ(records[0].value("message", ""), "failed to create run user dir");
  EXPECT_EQ(records[0].value("error", ""), err.Text());
  EXPECT_FALSE(records[0].contains("caller"));
  EXPECT_FALSE(FindRecord(out.Records(), "failed to create run user dir"));
  // No command follows the failed directory step.
  EXPECT_THAT(commands.Lines(), IsEmpty());
}

TEST(EnableLingerTest, DisableThenEnableWhateverFails) {
  struct Case {
    bool disableFails, enableFails;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("disable fails {}, enable fails {}", c.disableFails, c.enableFails));
    FakeCommands commands;
    // The first argument after the program name tells the two calls apart. The two failures use
    // different statuses so that a swapped log record would be noticed. Capturing the case by
    // reference is fine because `commands` ends with the same loop round.
    commands.OnRun([&c](const Command& cmd, CommandResult&) -> Error {
      if (cmd.argv.at(1) == "disable-linger" && c.disableFails) return New("exit status 1");
      if (cmd.argv.at(1) == "enable-linger" && c.enableFails) return New("exit status 2");
      return {};
    });
    StdoutCapture out;
    // The uid is one that should have no run directory, which is what brings out the "dir does not
    // exist" debug record checked below.
    enableLinger(commands, {.Uid = "4294967290", .Gid = "0", .Username = "alice"});
    // Both commands run in this order in all four cases, so a failed disable must not return
    // early.
    EXPECT_THAT(commands.Lines(),
                ElementsAre("loginctl disable-linger alice", "loginctl enable-linger alice"));

    std::vector<nlohmann::json> records = out.Records();
    std::optional<nlohmann::json> dirRecord = FindRecord(records, "dir does not exist");
    ASSERT_TRUE(dirRecord);
    EXPECT_EQ(dirRecord->value("Level", ""), "debug");
    std::optional<nlohmann::json> disable = FindRecord(records, "failed to disable linger");
    std::optional<nlohmann::json> enable = FindRecord(records, "failed to enable linger");
    EXPECT_EQ(disable.has_value(), c.disableFails);
    EXPECT_EQ(enable.has_value(), c.enableFails);
    if (disable) {
      EXPECT_EQ(disable->value("error", ""), "exit status 1");
    }
    if (enable) {
      EXPECT_EQ(enable->value("error", ""), "exit status 2");
    }
  }
}

// What stands at the name before the start: only the account's own regular file stays (made
// 0600, its text kept); anything else goes, never followed, and the account gets a new empty
// file of mode 0600. Another account's file needs root to make; without it the account is
// this process's own and that case is left out.
TEST(ClaimUserFileTest, LeavesTheAccountsOwnRegularFileOfMode0600) {
  enum class Kind { None, Own, Others, Link, Dangling, Folder, Fifo };
  struct Case {
    std::string name;
    Kind kind;
    std::string text;  // what the file holds afterwards
  } cases[] = {
      {"nothing", Kind::None, ""},
      {"the account's own file, open to all", Kind::Own, "earlier output"},
      {"another account's file, open to all", Kind::Others, ""},
      {"a link to another file", Kind::Link, ""},
      {"a dangling link", Kind::Dangling, ""},
      {"an empty folder", Kind::Folder, ""},
      {"a named pipe", Kind::Fifo, ""},
  };
  const bool root = ::geteuid() == 0;
  // Root's test stands for a user other than root, whose file root's is not.
  const Account account{.Uid = root ? "65534" : std::to_string(::getuid()),
                        .Gid = root ? "65534" : std::to_string(::getgid()),
                        .Username = "someone"};
  const uid_t uid = static_cast<uid_t>(std::stoul(account.Uid));
  for (const Case& c : cases) {
    if (c.kind == Kind::Others && !root) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "Xvfb-someone-errors.log";
    const fs::path victim = dir / "victim";
    WriteFile(victim, "precious");
    fs::permissions(victim, fs::perms(0666));
    switch (c.kind) {
      case Kind::None:
        break;
      case Kind::Own:
      case Kind::Others:
        WriteFile(path, c.kind == Kind::Own ? "earlier output" : "bait");
        fs::permissions(path, fs::perms(0666));
        ASSERT_EQ(::chown(path.c_str(), c.kind == Kind::Own ? uid : 0, 0), 0);
        break;
      case Kind::Link:
        fs::create_symlink(victim, path);
        break;
      case Kind::Dangling:
        fs::create_symlink(dir / "absent", path);
        break;
      case Kind::Folder:
        fs::create_directory(path);
        break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
    }
    const mode_t old = ::umask(0277);
    const Error err = claimUserFile(path.string(), account);
    ::umask(old);
    ASSERT_FALSE(err) << err.Text();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(ReadFile(path), c.text);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0666));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "absent")));
  }
}

// addXAuthCookie with the command factory replaced: the xauth run it would make. The daemon
// itself never touches the user's file.
class XAuthCookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::NewLaunchParts("Astra Linux", runner_);
    // XAUTHORITY names another place than `path_`, so the tests show that the file is chosen by
    // the -f argument and not by the environment.
    service_->session.setCustomEnv({"HOME=/home/alice", "XAUTHORITY=/elsewhere"});
  }

  Account alice() const { return {.Uid = "1000", .Gid = "1000", .Username = "alice"}; }

  // The cookie given to the recorded xauth run `i`; empty when the input is malformed.
  std::string cookieOf(size_t i) const {
    std::vector<Command> cmds = runner_.Commands();
    if (i >= cmds.size() || !cmds[i].input) return "";
    std::smatch m;
    static const std::regex line("^remove :99\nadd :99 \\. ([0-9a-f]{32})\n$");
    if (!std::regex_match(*cmds[i].input, m, line)) return "";
    return m[1];
  }

  FakeCommands runner_;  // before the service, which refers to it
  std::shared_ptr<testing::LaunchParts> service_;
  TempDir dir_;
  // Built from `dir_`, which therefore has to be declared before it.
  std::string path_ = dir_ / ".Xauthority";
};

// xauth, as the user, replaces the display's entries and nothing else, within its deadline; a
// fresh cookie each time, on its standard input only.
TEST_F(XAuthCookieTest, FreshCookieForTheDisplayOnStandardInputOnly) {
  WriteFile(path_, "old entries");
  StdoutCapture out;
  StderrCapture err;
  ASSERT_FALSE(service_->starter.addXAuthCookie(alice(), path_));
  ASSERT_FALSE(service_->starter.addXAuthCookie(alice(), path_));

  std::vector<Command> cmds = runner_.Commands();
  ASSERT_EQ(cmds.size(), 2u);
  for (size_t i = 0; i < cmds.size(); ++i) {
    EXPECT_THAT(cmds[i].argv,
                ElementsAre("runuser", "-u", "alice", "--", "xauth", "-q", "-f", path_));
    EXPECT_EQ(cmds[i].env, service_->session.customEnv());
    EXPECT_EQ(cmds[i].out, Output::Discard);
    EXPECT_EQ(cmds[i].err, Output::Discard);
    EXPECT_TRUE(cmds[i].newSession);
    EXPECT_GT(cmds[i].deadline.count(), 0);
    ASSERT_TRUE(cmds[i].input);
    EXPECT_NE(cookieOf(i), "") << *cmds[i].input;
    for (const std::string& arg : cmds[i].argv) {
      EXPECT_EQ(arg.find(cookieOf(i)), std::string::npos) << arg;
    }
  }
  EXPECT_NE(cookieOf(0), cookieOf(1));
  EXPECT_EQ(ReadFile(path_), "old entries");
  // Nothing of the cookie reaches a log.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(out.Text().find(cookieOf(i)), std::string::npos);
    EXPECT_EQ(err.Text().find(cookieOf(i)), std::string::npos);
  }
}

TEST_F(XAuthCookieTest, XauthFailureIsReturned) {
  runner_.FailWith(New("exit status 1"));
  EXPECT_EQ(service_->starter.addXAuthCookie(alice(), path_).Text(),
            fmt::format("xauth add :99 to {}: exit status 1", path_));
  EXPECT_EQ(runner_.Commands().size(), 1u);
}

// The server's file gets the very cookie the user's file was given; a failed preparation
// leaves none of an earlier session's cookie for the next server.
TEST_F(XAuthCookieTest, ServerFileHoldsTheUsersCookieAndNeverAnOldOne) {
  ASSERT_FALSE(service_->starter.addXAuthCookie(alice(), path_));
  ASSERT_FALSE(service_->starter.writeServerAuthority());
  const std::string server = service_->starter.serverAuthority();
  EXPECT_EQ(server, (service_->authDir / "xauth" / "X99").string());
  std::optional<XCookie> kept = service_->starter.sessionCookie();
  ASSERT_TRUE(kept);
  std::string hex;
  kept->AppendHex(hex);
  EXPECT_EQ(hex, cookieOf(0));
  std::string file = ReadFile(server);
  ASSERT_GE(file.size(), XCookie::kSize);
  EXPECT_EQ(file.substr(file.size() - XCookie::kSize),
            std::string(reinterpret_cast<const char*>(kept->Bytes().data()), XCookie::kSize));

  // The next session's user file cannot be written: its server still gets a cookie, a new one.
  runner_.FailWith(New("exit status 1"));
  ASSERT_TRUE(service_->starter.addXAuthCookie(alice(), path_));
  ASSERT_FALSE(service_->starter.writeServerAuthority());
  std::string next = ReadFile(server);
  EXPECT_EQ(next.size(), file.size());
  EXPECT_NE(next, file);
  std::optional<XCookie> fresh = service_->starter.sessionCookie();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *kept);
}

// Every earlier XAUTHORITY entry is dropped, duplicates included, the others keep their order and
// the new one goes last. XAUTHORITYX stays, so the name is compared up to the equals sign and not
// as a bare prefix.
TEST(SetXAuthorityTest, OnlyTheSessionsFileIsNamed) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"XAUTHORITY=/home/u/.Xauthority"}},
      {{"A=1", "DISPLAY=:99"}, {"A=1", "DISPLAY=:99", "XAUTHORITY=/home/u/.Xauthority"}},
      // Inherited ones would come first and win.
      {{"XAUTHORITY=/root/.Xauthority", "A=1", "XAUTHORITY=/tmp/x"},
       {"A=1", "XAUTHORITY=/home/u/.Xauthority"}},
      {{"XAUTHORITYX=1"}, {"XAUTHORITYX=1", "XAUTHORITY=/home/u/.Xauthority"}},
  };
  // Not const, because setXAuthority edits the list in place.
  for (Case& c : cases) {
    setXAuthority(c.env, "/home/u/.Xauthority");
    EXPECT_EQ(c.env, c.want);
  }
}

}  // namespace
}  // namespace plimo::services
