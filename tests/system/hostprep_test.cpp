// Host preparation against the real host, as root: a throwaway account, real xauth, sudo,
// chown and mkhomedir_helper, the X files of display 99 and the media pipe server's path.

#include "services/utils/userenv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "server/gatewayerrors/errors.h"
#include "services/launcherservice/launch_service.h"
#include "services/launcherservice/x_files.h"
#include "services/utils/mediapipe.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"
#include "support/pam_account.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using testing::CopySleeper;
using testing::Eventually;
using testing::FindRecord;
using testing::ReadFile;
using testing::StderrCapture;
using testing::StdoutCapture;
using testing::TempDir;
using testing::TestAccount;
using testing::TextField;
using testing::WriteFile;

[[maybe_unused]] const logger::Logger& kLog = logger::Get(true);

constexpr char kUser[] = "plimohostprep";

std::shared_ptr<testing::LaunchParts> newService(std::string distr = "Astra Linux") {
  auto cfg = std::make_shared<config::Config>();
  cfg->Distr = std::move(distr);
  return std::make_shared<testing::LaunchParts>(cfg);
}

struct stat lstatOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// The user's view of the authority file: one "<host>/unix:99  MIT-MAGIC-COOKIE-1  <hex>" line
// per entry.
std::vector<std::string> xauthEntries(const std::string& user, const std::string& path) {
  std::expected<CommandResult, Error> r =
      RunCommand({.argv = {"runuser", "-u", user, "--", "xauth", "-f", path, "list"}});
  std::vector<std::string> lines;
  if (!r) return {"xauth list failed: " + r.error().Text()};
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A throwaway account shared by the tests of this suite.
class HostPrepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    account_ = new TestAccount(kUser);
    setupError_ = account_->Create("Unused-Pa55word");
  }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
  }

  void SetUp() override {
    PLIMO_SKIP_UNLESS_ROOT();
    ASSERT_FALSE(setupError_) << setupError_.Text();
    std::expected<Account, Error> a = LookupAccount(kUser);
    ASSERT_TRUE(a) << a.error().Text();
    accountEntry_ = *a;
    uid_ = static_cast<uid_t>(std::stoul(accountEntry_.Uid));
    gid_ = static_cast<gid_t>(std::stoul(accountEntry_.Gid));
    group* g = ::getgrnam(kUser);
    ASSERT_NE(g, nullptr) << "no group named like the user";
    userGroup_ = g->gr_gid;
    // A test may have taken the home away.
    if (!fs::exists(accountEntry_.HomeDir)) {
      fs::create_directory(accountEntry_.HomeDir);
      ASSERT_EQ(::chown(accountEntry_.HomeDir.c_str(), uid_, gid_), 0);
    }
    runDir_ = "/run/user/" + accountEntry_.Uid;
    fs::remove_all(runDir_);  // the throwaway account's own
    // logind makes /run/user on a real host; a container may have none.
    madeRunUser_ = !fs::exists("/run/user");
    if (madeRunUser_) {
      fs::create_directory("/run/user");
      fs::permissions("/run/user", fs::perms(0755));
    }
  }

  void TearDown() override {
    // What a test started as the user ends with it, also when the test failed halfway.
    if (uid_ != 0) testing::EndProcesses(testing::ProcessesOf(uid_));
    if (!runDir_.empty()) fs::remove_all(runDir_);
    if (madeRunUser_) fs::remove("/run/user");
  }

  static inline TestAccount* account_ = nullptr;
  static inline Error setupError_;

  Account accountEntry_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  gid_t userGroup_ = 0;
  std::string runDir_;
  bool madeRunUser_ = false;
};

TEST_F(HostPrepTest, XAuthCookieWritesOneFreshEntryForTheUser) {
  std::shared_ptr<testing::LaunchParts> service = newService();
  service->session.setCustomEnv(CurrentEnvironment());
  const std::string path = accountEntry_.HomeDir + "/.Xauthority";
  static const std::regex entry("^\\S+/unix:99\\s+MIT-MAGIC-COOKIE-1\\s+([0-9a-f]{32})$");

  StdoutCapture out;
  StderrCapture err;
  std::vector<std::string> cookies;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    Error e = service->starter.addXAuthCookie(accountEntry_, path);
    ASSERT_FALSE(e) << e.Text();
    std::vector<std::string> entries = xauthEntries(kUser, path);
    ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entries[0], m, entry)) << entries[0];
    cookies.push_back(m[1]);

    struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid_);
    EXPECT_EQ(st.st_gid, gid_);
  }
  EXPECT_NE(cookies[0], cookies[1]);
  for (const std::string& cookie : cookies) {
    EXPECT_EQ(out.Text().find(cookie), std::string::npos);
    EXPECT_EQ(err.Text().find(cookie), std::string::npos);
  }
  for (const char* suffix : {"-c", "-l", "-n"}) EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
}

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of this thread's effective set for the
// object's life: root then meets the permissions of files as under an NFS server that squashes
// root. Programs this thread starts get them back with their exec.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    EXPECT_EQ(::syscall(SYS_capset, &header_, reduced), 0);
  }
  ~WithoutFileOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  __user_cap_header_struct header_{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct saved_[2]{};
};

// The daemon owns the display's entries of the user's file and no other: the user's cookies
// for other displays (a console login's :0) stay as they were, and the display's old entry
// makes way for one fresh entry. Also in a home that root cannot write, which the user's xauth
// writes for it.
TEST_F(HostPrepTest, XAuthCookieReplacesOnlyTheDisplaysEntries) {
  std::shared_ptr<testing::LaunchParts> service = newService();
  service->session.setCustomEnv(CurrentEnvironment());
  const std::string path = accountEntry_.HomeDir + "/.Xauthority";
  const std::string other5 = "55555555555555555555555555555555";
  const std::string other0 = "00000000000000000000000000000001";
  const std::string old99 = "99999999999999999999999999999999";
  for (const bool rootMayWrite : {true, false}) {
    SCOPED_TRACE(rootMayWrite ? "root may write the home" : "root may not write the home");
    fs::remove(path);
    for (const auto& [display, cookie] :
         {std::pair{":5", other5}, std::pair{":0", other0}, std::pair{":99", old99}}) {
      std::expected<CommandResult, Error> added =
          RunCommand({.argv = {"runuser", "-u", kUser, "--", "xauth", "-q", "-f", path},
                      .input = fmt::format("add {} . {}\n", display, cookie)});
      ASSERT_TRUE(added) << added.error().Text();
    }
    ASSERT_EQ(::chmod(accountEntry_.HomeDir.c_str(), 0700), 0);
    Error e;
    if (rootMayWrite) {
      e = service->starter.addXAuthCookie(accountEntry_, path);
    } else {
      WithoutFileOverride squashed;
      ASSERT_NE(::faccessat(AT_FDCWD, accountEntry_.HomeDir.c_str(), W_OK, AT_EACCESS), 0)
          << "root still writes there";
      e = service->starter.addXAuthCookie(accountEntry_, path);
    }
    ASSERT_FALSE(e) << e.Text();

    std::optional<XCookie> session = service->starter.sessionCookie();
    ASSERT_TRUE(session);
    std::string hex;
    session->AppendHex(hex);
    std::vector<std::string> entries = xauthEntries(kUser, path);
    std::sort(entries.begin(), entries.end());
    const std::string host = entries.empty() ? "" : entries[0].substr(0, entries[0].find('/'));
    std::vector<std::string> want = {
        fmt::format("{}/unix:0  MIT-MAGIC-COOKIE-1  {}", host, other0),
        fmt::format("{}/unix:5  MIT-MAGIC-COOKIE-1  {}", host, other5),
        fmt::format("{}/unix:99  MIT-MAGIC-COOKIE-1  {}", host, hex),
    };
    EXPECT_EQ(entries, want);
    struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, uid_);
  }
}

// The user's file is the user's to make slow or large: xauth's listing of the display is read
// up to 4 KiB, and a run on a named pipe that nobody writes is ended after 10 s, with xauth.
// Either is an error, and nothing of the run stays.
TEST_F(HostPrepTest, XAuthRunsOnTheUsersFileAreBounded) {
  std::shared_ptr<testing::LaunchParts> service = newService();
  service->session.setCustomEnv(CurrentEnvironment());
  const std::string path = accountEntry_.HomeDir + "/.Xauthority";
  // Entries of the display in the file format: family (local), host, display, protocol, data.
  std::string entries;
  auto field = [&](std::string_view text) {
    entries.push_back(static_cast<char>(text.size() >> 8));
    entries.push_back(static_cast<char>(text.size() & 0xff));
    entries.append(text);
  };
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (int i = 0; i < 64; ++i) {
    entries.append("\x01\x00", 2);
    field(host);
    field("99");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string(16, static_cast<char>('a' + i % 26)));
  }
  enum class Kind { LongListing, SilentPipe };
  struct Case {
    std::string name;
    Kind kind;
    bool add;  // addXAuthCookie, else readXAuthCookie
    std::string error;
  } cases[] = {
      {"a listing past 4 KiB", Kind::LongListing, false,
       fmt::format("xauth nlist :99 of {}: more than 4096 bytes of output", path)},
      {"reading a named pipe", Kind::SilentPipe, false,
       fmt::format("xauth nlist :99 of {}: no end within 10000 ms", path)},
      {"adding to a named pipe", Kind::SilentPipe, true,
       fmt::format("xauth add :99 to {}: no end within 10000 ms", path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-c", "-l", "-n"}) fs::remove(path + suffix);
    std::expected<CommandResult, Error> made =
        c.kind == Kind::LongListing
            ? RunCommand({.argv = {"runuser", "-u", kUser, "--", "tee", path},
                          .input = entries,
                          .out = Output::Discard})
            : RunCommand({.argv = {"runuser", "-u", kUser, "--", "mkfifo", path}});
    ASSERT_TRUE(made) << made.error().Text();
    Error err;
    if (c.add) {
      err = service->starter.addXAuthCookie(accountEntry_, path);
    } else {
      std::expected<XCookie, Error> cookie = service->starter.readXAuthCookie(kUser, path);
      if (!cookie) err = cookie.error();
    }
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_TRUE(Eventually([&] { return testing::LiveProcessesOf(uid_).empty(); }))
        << testing::Describe(testing::LiveProcessesOf(uid_));
  }
  for (const char* suffix : {"", "-c", "-l", "-n"}) fs::remove(path + suffix);
}

TEST_F(HostPrepTest, XAuthCookieNeverFollowsAPlantedLink) {
  std::shared_ptr<testing::LaunchParts> service = newService();
  service->session.setCustomEnv(CurrentEnvironment());
  const std::string path = accountEntry_.HomeDir + "/.Xauthority";
  TempDir rootDir;
  const fs::path target = rootDir / "target";
  WriteFile(target, "root data");
  fs::permissions(target, fs::perms(0644));
  fs::remove(path);
  fs::create_symlink(target, path);
  ASSERT_EQ(::lchown(path.c_str(), uid_, gid_), 0);

  Error e = service->starter.addXAuthCookie(accountEntry_, path);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(ReadFile(target), "root data");
  struct stat t = lstatOf(target);
  EXPECT_EQ(t.st_uid, 0u);
  EXPECT_EQ(t.st_mode & 07777, 0644u);
  struct stat st = lstatOf(path);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(xauthEntries(kUser, path).size(), 1u);
}

TEST_F(HostPrepTest, MakeRunUserDirCreatesOnlyWhenAbsent) {
  ASSERT_FALSE(makeRunUserDir(accountEntry_));
  struct stat st = lstatOf(runDir_);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, gid_);

  // Whatever is there already stays as it is.
  ASSERT_EQ(::chmod(runDir_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(runDir_.c_str(), 0, 0), 0);
  ASSERT_FALSE(makeRunUserDir(accountEntry_));
  st = lstatOf(runDir_);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(HostPrepTest, OsConfigurationOnRedOS) {
  std::shared_ptr<testing::LaunchParts> service = newService("RED OS");
  const fs::path ice = fs::path(accountEntry_.HomeDir) / ".ICEauthority";
  fs::remove(ice);
  {
    // No ICE authority file: logged on the default logger, and the preparation goes on.
    StderrCapture err;
    EXPECT_FALSE(service->starter.osConfiguration(accountEntry_, {.Username = kUser}));
    std::vector<nlohmann::json> records = err.Records();
    ASSERT_EQ(records.size(), 1u) << err.Text();
    EXPECT_EQ(TextField(records[0], "message"), "chown .ICEauthority failed");
    EXPECT_EQ(TextField(records[0], "Level"), "error");
    EXPECT_EQ(TextField(records[0], "error"), "exit status 1");
  }
  struct stat st = lstatOf(runDir_);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);

  // A file of root's is given to the user and the user's group.
  WriteFile(ice, "");
  ASSERT_EQ(::chown(ice.c_str(), 0, 0), 0);
  EXPECT_FALSE(service->starter.osConfiguration(accountEntry_, {.Username = kUser}));
  st = lstatOf(ice);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, userGroup_);

  // A link the user planted there is changed itself; its target stays root's.
  TempDir rootDir;
  const fs::path target = rootDir / "target";
  WriteFile(target, "root data");
  fs::remove(ice);
  fs::create_symlink(target, ice);
  {
    StderrCapture err;
    EXPECT_FALSE(service->starter.osConfiguration(accountEntry_, {.Username = kUser}));
    EXPECT_TRUE(err.Records().empty()) << err.Text();
  }
  st = lstatOf(ice);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);
  struct stat t = lstatOf(target);
  EXPECT_EQ(t.st_uid, 0u);
  EXPECT_EQ(t.st_gid, 0u);
}

TEST_F(HostPrepTest, InitKavraMakesTheHomeAndTheEnvironment) {
  fs::remove_all(accountEntry_.HomeDir);
  StdoutCapture out;
  const std::vector<std::string> env = initKavra(SystemCommands(), accountEntry_, 99);
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "XDG_RUNTIME_DIR=/run/user/" + accountEntry_.Uid);
  EXPECT_EQ(env[env.size() - 1], "DISPLAY=:99");
  EXPECT_FALSE(FindRecord(out.Records(), "failed to create home dir"));
  struct stat st = lstatOf(accountEntry_.HomeDir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uid_);
}

TEST_F(HostPrepTest, MediaPipeServerIsRegisteredAmongTheUsersProcesses) {
  const fs::path dir = fs::path(kMediaPipeServerPath).parent_path();
  if (fs::exists(dir)) GTEST_SKIP() << dir << " exists: a media pipe server is installed here";
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() { fs::remove_all(dir); }
  } removeDir{dir};
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  EXPECT_FALSE(IsMediaPipeAvailable());
  CopySleeper(dir, fs::path(kMediaPipeServerPath).filename());
  EXPECT_TRUE(IsMediaPipeAvailable());

  std::shared_ptr<testing::LaunchParts> service = newService();
  service->session.setCustomEnv(CurrentEnvironment());
  // The session it is asked for is the current one.
  service->session.setUser(accountEntry_);
  service->session.setUsrChan(kUser);
  StdoutCapture out;
  ASSERT_FALSE(service->service.RunMediaPipe(kUser));
  EXPECT_TRUE(FindRecord(out.Records(), "run mediapipe succsess"));

  // Started after the user's server and before its registration: a root process of the same
  // name with a higher id must not be taken for it.
  TempDir decoyDir;
  std::expected<pid_t, Error> decoy =
      Spawn({.path = CopySleeper(decoyDir.Path(), "mediapipe_server").string(),
             .argv = {"mediapipe_server"}});
  ASSERT_TRUE(decoy) << decoy.error().Text();
  struct KillDecoy {
    pid_t pid;
    ~KillDecoy() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } killDecoy{*decoy};

  int64_t registered = -1;
  ASSERT_TRUE(Eventually([&] {
    std::optional<int64_t> found = service->registry.Find(std::string(kMediaPipeProcName));
    if (!found) return false;
    registered = *found;
    return true;
  }));
  EXPECT_EQ(service->registry.Snapshot().size(), 1u);  // no "start-" entry
  ASSERT_GT(registered, 0);
  EXPECT_NE(registered, *decoy);
  EXPECT_EQ(testing::ProcName(static_cast<pid_t>(registered)), kMediaPipeProcName);
  struct stat st {};
  ASSERT_EQ(::stat(fmt::format("/proc/{}", registered).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  ::kill(static_cast<pid_t>(registered), SIGTERM);
  EXPECT_TRUE(
      Eventually([&] { return testing::ProcName(static_cast<pid_t>(registered)).empty(); }));
}

// The X files of display 99, handled for real. Nothing here runs while something holds the
// display, and only what the test made is removed: the socket folder too, when no X server
// had made it before (a new host has none).
class DeleteTempFilesTest : public ::testing::Test {
 protected:
  static inline const fs::path kSocketDir = "/tmp/.X11-unix";
  static inline const fs::path kSocket = kSocketDir / "X99";
  static inline const fs::path kLock = "/tmp/.X99-lock";
  static inline const XDisplayFiles kFiles = XDisplayFiles::Of(LaunchService::displayNumber);

  static bool present(const fs::path& p) {
    return fs::symlink_status(p).type() != fs::file_type::not_found;
  }

  // A server on :99 has its lock file, its socket file or its abstract socket.
  static bool displayInUse() {
    if (present(kSocket) || present(kLock)) return true;
    std::ifstream unix("/proc/net/unix");
    for (std::string line; std::getline(unix, line);) {
      if (line.ends_with("/tmp/.X11-unix/X99")) return true;
    }
    return false;
  }

  void SetUp() override {
    PLIMO_SKIP_UNLESS_ROOT();
    if (displayInUse()) GTEST_SKIP() << "display :99 is in use";
    armed_ = true;
    if (!present(kSocketDir)) {
      // As an X server makes it: root's, sticky and open to all.
      ASSERT_TRUE(fs::create_directory(kSocketDir));
      madeSocketDir_ = true;
      fs::permissions(kSocketDir, fs::perms(01777));
    }
    ASSERT_TRUE(fs::is_directory(kSocketDir)) << kSocketDir << " is not a folder";
  }

  void TearDown() override {
    if (!armed_) return;
    fs::remove_all(kSocket);
    fs::remove_all(kLock);
    std::error_code ec;
    if (madeSocketDir_) fs::remove(kSocketDir, ec);  // only when empty
  }

  bool armed_ = false;
  bool madeSocketDir_ = false;
};

// LiveServer, LivePid, DeadPid and NoPid are lock files as X writes them ("%10d\n"), naming a
// live X server, this process (no X server), an id above any pid_max, and nothing.
enum class Kind { None, File, Loop, FullDir, Link, Dangling, LiveServer, LivePid, DeadPid, NoPid };

void make(const fs::path& p, Kind kind, const fs::path& linkTarget, pid_t server) {
  fs::remove_all(p);
  switch (kind) {
    case Kind::None:
      break;
    case Kind::File:
      WriteFile(p, "");
      break;
    case Kind::Dangling:
      fs::create_symlink(linkTarget / "missing", p);
      break;
    case Kind::LiveServer:
      WriteFile(p, fmt::format("{:10}\n", server));
      break;
    case Kind::LivePid:
      WriteFile(p, fmt::format("{:10}\n", ::getpid()));
      break;
    case Kind::DeadPid:
      WriteFile(p, fmt::format("{:10}\n", 99999999));
      break;
    case Kind::NoPid:
      WriteFile(p, "  -\n");
      break;
    case Kind::Loop:
      fs::create_symlink(p, p);
      break;
    case Kind::FullDir:
      fs::create_directories(p / "inside");
      break;
    case Kind::Link:
      fs::create_symlink(linkTarget, p);
      break;
  }
}

TEST_F(DeleteTempFilesTest, RemovesTheStaleFilesOrSaysWhyNot) {
  using namespace gatewayerrors;
  // A root X server of another display, as a console's would be: its lock counts by its
  // program alone.
  UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::expected<pid_t, Error> started = Spawn({.path = "/usr/bin/Xvfb",
                                               .argv = {"Xvfb", ":98", "-nolisten", "tcp"},
                                               .stdoutFd = quiet.Get(),
                                               .stderrFd = quiet.Get()});
  ASSERT_TRUE(started) << started.error().Text();
  testing::ChildGuard endServer(*started);
  const pid_t server = *started;
  TempDir dir;
  // What the links point to: a live server's lock, which must neither be read nor changed.
  const fs::path target = dir / "target";
  const std::string targetText = fmt::format("{:10}\n", ::getpid());
  WriteFile(target, targetText);
  const std::string socket = kSocket.string();
  const std::string lock = kLock.string();
  struct Case {
    std::string name;
    Kind socket, lock;
    Error sentinel;  // empty: success
    std::string error;
    bool socketLeft, lockLeft;
    std::string record;  // the error record, if any
  } cases[] = {
      {"neither", Kind::None, Kind::None, {}, "", false, false, ""},
      {"only the lock", Kind::None, Kind::File, {}, "", false, false, ""},
      {"only the socket", Kind::File, Kind::None, {}, "", false, false, ""},
      {"both", Kind::File, Kind::File, {}, "", false, false, ""},
      {"a link is removed, not its target", Kind::Link, Kind::Link, {}, "", false, false, ""},
      {"a lock linked to a live one is removed", Kind::File, Kind::Link, {}, "", false, false, ""},
      {"a dangling link is removed", Kind::Dangling, Kind::Dangling, {}, "", false, false, ""},
      {"a link loop is removed", Kind::Loop, Kind::Loop, {}, "", false, false, ""},
      {"a lock of a dead process is stale", Kind::File, Kind::DeadPid, {}, "", false, false, ""},
      {"a lock that names no process is stale", Kind::File, Kind::NoPid, {}, "", false, false,
       ""},
      {"a lock whose live process is no X server is stale", Kind::File, Kind::LivePid, {}, "",
       false, false, ""},
      // Another server's files: nothing is removed, and the start fails.
      {"a live X server's lock keeps both files", Kind::File, Kind::LiveServer, ErrDisplayInUse,
       fmt::format("display :99 is held by another X server: its lock names the X server "
                   "process {} of user root (uid 0)",
                   server),
       true, true, "the display is held by another X server"},
      {"socket cannot be removed", Kind::FullDir, Kind::File, ErrRemoveX11UnixFile,
       "failed to remove .X11-unix file: remove " + socket + ": Directory not empty", true, true,
       "error when deleting " + socket},
      {"lock cannot be removed", Kind::File, Kind::FullDir, ErrRemoveX99LockFile,
       "failed to remove .X99-lock file: remove " + lock + ": Directory not empty", false, true,
       "error when deleting " + lock},
  };
  std::shared_ptr<testing::LaunchParts> service = newService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(kSocket, c.socket, target, server);
    make(kLock, c.lock, target, server);
    StdoutCapture out;
    Error err = deleteTempFiles(kFiles);
    EXPECT_EQ(err.Text(), c.error);
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, c.sentinel));
    }
    EXPECT_EQ(present(kSocket), c.socketLeft);
    EXPECT_EQ(present(kLock), c.lockLeft);
    EXPECT_EQ(ReadFile(target), targetText);
    std::vector<nlohmann::json> errors;
    for (const nlohmann::json& r : out.Records()) {
      if (r.value("Level", "") == "error") errors.push_back(r);
    }
    if (c.record.empty()) {
      EXPECT_TRUE(errors.empty()) << out.Text();
    } else {
      ASSERT_EQ(errors.size(), 1u) << out.Text();
      EXPECT_EQ(TextField(errors[0], "message"), c.record);
      // A held display's record gives the whole error, a failed removal's the cause.
      const std::string recorded = TextField(errors[0], "error");
      EXPECT_EQ(c.error, Is(err, ErrDisplayInUse)
                             ? recorded
                             : std::string(c.sentinel.Text()) + ": " + recorded);
    }
  }
}

// A server whose owner removed its lock file still takes the clients of :99 on its abstract
// socket, which they try first. It accepts nothing here: its queue fills while the check waits
// for it to go, and the check must not block on it.
TEST_F(DeleteTempFilesTest, ServerOnTheAbstractSocketKeepsTheDisplay) {
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = kSocket.string();
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(server.Get(), reinterpret_cast<const sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(server.Get(), 1), 0);
  make(kSocket, Kind::File, {}, 0);
  Error err = deleteTempFiles(kFiles);
  EXPECT_TRUE(Is(err, gatewayerrors::ErrDisplayInUse)) << err.Text();
  EXPECT_EQ(err.Text(),
            fmt::format("display :99 is held by another X server: a server takes connections on "
                        "its socket: process {} of user root (uid 0)",
                        ::getpid()));
  EXPECT_TRUE(present(kSocket));
  EXPECT_TRUE(Is(checkDisplayFree(kFiles), gatewayerrors::ErrDisplayInUse));

  server.Reset();
  EXPECT_FALSE(checkDisplayFree(kFiles));
  EXPECT_FALSE(deleteTempFiles(kFiles));
  EXPECT_FALSE(present(kSocket));
}

}  // namespace
}  // namespace plimo::services
