// Application sessions end to end through the running daemon: POST /app starts xvfb-run with
// the application on :99, the fixture streaming server and PulseAudio as a real PAM account;
// the daemon fits the application's window to the screen and tears the session down when the
// application ends or the remote user disconnects. Needs root, xvfb-run, Xvfb and xterm.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/process.h"
#include "support/session_suite.h"
#include "support/status_socket.h"

namespace plimo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "plimoapp";
constexpr char kPassword[] = "Plimo-Application-Secret-8314";
const std::string kAuthFile = XvfbAuthFile(kUser);
const std::string kErrorFile = XvfbErrorFile(kUser);

// The start takes about 4.2 s; the answer then waits for the streaming server's report.
constexpr auto kRequestLimit = 60s;
// The window is fitted on the first attempt, about 4 s after the start, and every 3 s after.
constexpr auto kFitLimit = 20s;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

using Connection = std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)>;

// The viewable top-level windows of the display in the server's order (bottom of the stack
// first), where they are on the root window.
std::vector<Geometry> viewableTopLevels(const Connection& conn) {
  std::vector<Geometry> out;
  if (xcb_connection_has_error(conn.get())) return out;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data->root;
  auto* tree = xcb_query_tree_reply(conn.get(), xcb_query_tree(conn.get(), root), nullptr);
  if (tree == nullptr) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    auto* attrs = xcb_get_window_attributes_reply(
        conn.get(), xcb_get_window_attributes(conn.get(), children[i]), nullptr);
    const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    if (!viewable) continue;
    auto* geo = xcb_get_geometry_reply(conn.get(), xcb_get_geometry(conn.get(), children[i]),
                                       nullptr);
    auto* at = xcb_translate_coordinates_reply(
        conn.get(), xcb_translate_coordinates(conn.get(), children[i], root, 0, 0), nullptr);
    if (geo != nullptr && at != nullptr) {
      // The origin of the window's inside, less its border: where the window itself begins.
      out.push_back({at->dst_x - geo->border_width, at->dst_y - geo->border_width, geo->width,
                     geo->height});
    }
    std::free(geo);
    std::free(at);
  }
  std::free(tree);
  return out;
}

struct Request {
  std::string app = "xterm";
  int width = 1280;
  int height = 800;
  std::string password = kPassword;
};

std::string requestBody(const Request& r) {
  nlohmann::json body = {{"username", kUser}, {"password", r.password}, {"width", r.width},
                         {"height", r.height}, {"depth", 24}};
  if (!r.app.empty()) body["app"] = r.app;
  return body.dump();
}

class AppSessionTest : public SessionSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpAccount(kUser, kPassword, "needs root for PAM accounts and runuser");
    PrepareApplicationHost();
  }

  HttpReply Post(const Request& r) {
    return SessionSuite::Post("/app", requestBody(r),
                              std::chrono::duration_cast<std::chrono::seconds>(kRequestLimit));
  }

  // The xvfb-run of the account (a shell script: its kernel name is the script's).
  std::vector<pid_t> XvfbRuns() const {
    return Named("xvfb-run", uid_);
  }

  // Waits until the first viewable top-level window of :99 is `want`; the last one seen.
  std::optional<Geometry> WaitForWindowAt(const Geometry& want) const {
    std::optional<Geometry> seen;
    // One connection for the whole wait: when its last client leaves, Xvfb resets and drops
    // the connections still in their handshake, so a look per connection could end an
    // application that is just connecting.
    Connection conn(nullptr, &xcb_disconnect);
    Eventually(
        [&] {
          if (!conn || xcb_connection_has_error(conn.get())) {
            // Xvfb takes only the cookie of the user's file.
            conn.reset(ConnectWith(kAuthFile).release());
          }
          std::vector<Geometry> windows = viewableTopLevels(conn);
          if (!windows.empty()) seen = windows.front();
          return seen == want;
        },
        kFitLimit);
    return seen;
  }
};

// The same session with fixed pauses and with the fast start.
using AppSessionModes = InBothModes<AppSessionTest>;

INSTANTIATE_TEST_SUITE_P(Modes, AppSessionModes, ::testing::Bool(), ModeName);

TEST_P(AppSessionModes, XtermRunsInXvfbAsTheUserAndFillsTheScreen) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(WithMessage("plimo server ready").size(), 1u);
  EXPECT_TRUE(WithMessage("session started").empty());

  // runuser (root) starts xvfb-run as the user with exactly these words.
  const std::vector<pid_t> runs = XvfbRuns();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string> script = {
      "/usr/bin/xvfb-run",
      "--error-file",
      kErrorFile,
      "-f",
      kAuthFile,
      "-s",
      fmt::format(":99 -auth {} -screen 0 1280x800x24", kAuthFile),
      "xterm"};
  std::vector<std::string> viaShell = {"/bin/sh"};
  viaShell.insert(viaShell.end(), script.begin(), script.end());
  EXPECT_EQ(ProcList(runs[0], "cmdline"), viaShell);
  const pid_t runuser = ParentOf(runs[0]);
  EXPECT_EQ(ProcName(runuser), "runuser");
  EXPECT_EQ(RealUid(runuser), 0u);
  std::vector<std::string> started = {"runuser", "-u", kUser, "--"};
  started.insert(started.end(), script.begin(), script.end());
  EXPECT_EQ(ProcList(runuser, "cmdline"), started);

  // Its X server and the application run as the user too; so does the streaming server.
  const std::vector<pid_t> servers = XServersOn99();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(ProcName(servers[0]), "Xvfb");
  EXPECT_EQ(RealUid(servers[0]), uid_);
  // The answer waits for the streaming server only: with the fast start xterm may come later.
  EXPECT_TRUE(Eventually([&] { return Named("xterm", uid_).size() == 1u; }, 10s));
  const std::vector<PlimoServerStart> starts = server_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].uid, uid_);
  // systemd's socket and the daemon's settings are its alone: a session program never
  // inherits them.
  EXPECT_THAT(DaemonVariables(starts[0].env), ::testing::IsEmpty());
  EXPECT_EQ(RunningServers().size(), 1u);

  const Geometry screen{0, 0, 1280, 800};
  EXPECT_EQ(WaitForWindowAt(screen), screen);
}

TEST_P(AppSessionModes, FixedSizeClientIsCentredAtHalfTheScreen) {
  const std::string client = ClientForTheUser();
  ASSERT_NE(client, "");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({.app = client + " --display :99", .width = 1366, .height = 768});
  ASSERT_EQ(r.status, 200) << r.body;
  const Geometry centred{341, 192, 683, 384};
  EXPECT_EQ(WaitForWindowAt(centred), centred);
  // The window was found and judged fixed, not merely left where the client put it.
  EXPECT_FALSE(WithMessage("check resizable").empty());
  for (const auto& record : WithMessage("check resizable")) EXPECT_EQ(record["resizable"], false);
}

TEST_P(AppSessionModes, ApplicationThatEndsTearsTheSessionDownAndFreesTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({});
  ASSERT_EQ(r.status, 200) << r.body;
  // The remote user is connected when the application ends: only the teardown frees the host.
  ASSERT_NO_FATAL_FAILURE(Report("USER_CONNECTED"));
  ASSERT_TRUE(Eventually([&] { return !WithMessage("User connection status received").empty(); },
                         5s));
  std::this_thread::sleep_for(500ms);  // the connection watch takes it over from the listener
  ASSERT_TRUE(Eventually([&] { return Named("xterm", uid_).size() == 1u; }, 10s));
  const std::vector<pid_t> xterms = Named("xterm", uid_);
  ASSERT_EQ(xterms.size(), 1u);
  ASSERT_EQ(::kill(xterms[0], SIGTERM), 0);

  EXPECT_TRUE(TornDown());
  EXPECT_TRUE(daemon_->WaitForMessage("session is closed", 10s));
  EXPECT_EQ(WithMessage("session is closed").size(), 1u);
  EXPECT_TRUE(XvfbRuns().empty());

  // USER_DISCONNECTED now: the next request starts a session again.
  r = Post({});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server_.Starts().size(), 2u);
  EXPECT_EQ(XvfbRuns().size(), 1u);
}

// Another local account makes the application's error log first, a file open to all or a link
// to one of its own: the start gives the name to the user, and that account reads nothing of
// what Xvfb writes there.
TEST_F(AppSessionTest, ErrorLogThatAnotherAccountMadeFirstBecomesTheUsers) {
  const std::string other = "plimoappother";
  TestAccount account(other);
  ASSERT_FALSE(account.Create("Other-App-Secret-4471"));
  auto asOther = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"runuser", "-u", other, "--"});
    CommandResult output;
    const Error err = RunCommandWithOutput({.argv = argv}, output);
    return err ? err.Text() + ": " + output.err : "";
  };
  const std::string trap = "/tmp/plimoappother-trap";
  ASSERT_EQ(asOther({"touch", trap}), "");
  ASSERT_EQ(asOther({"chmod", "666", trap}), "");
  struct Case {
    std::string name;
    std::vector<std::string> make;
  } cases[] = {
      {"a file open to all", {"install", "-m", "666", "/dev/null", kErrorFile}},
      {"a link to a file open to all", {"ln", "-s", trap, kErrorFile}},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kErrorFile);  // the previous start's
    ASSERT_EQ(asOther(c.make), "");
    HttpReply r = Post({});
    ASSERT_EQ(r.status, 200) << r.body;
    struct stat st {};
    ASSERT_EQ(::lstat(kErrorFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, uid_);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(trap), "");
    EXPECT_NE(asOther({"cat", kErrorFile}), "") << "the other account read the log";
  }
  fs::remove(trap);
}

TEST_F(AppSessionTest, BodyWithoutAnApplicationStartsNothing) {
  struct Case {
    const char* password;
    int status;
    const char* body;
  } cases[] = {
      {"not-the-password", 401, "wrong credentials: Authentication failure\n"},
      {kPassword, 400, R"({"code":209,"message":"no application name in the request"})"
                       "\n"},
  };
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpReply r = Post({.app = "", .password = c.password});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(WithMessage("No application name to start").size(), 1u);
  EXPECT_TRUE(WithMessage("Starting application session").empty());
  EXPECT_TRUE(server_.Starts().empty());
  EXPECT_TRUE(XvfbRuns().empty());
  EXPECT_TRUE(XServersOn99().empty());
}

TEST_P(AppSessionModes, ConnectedUserKeepsTheSessionAndTheDisconnectEndsAllOfTheUsers) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  HttpReply r = Post({});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<pid_t> servers = XServersOn99();
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_NO_FATAL_FAILURE(Report("USER_CONNECTED"));
  ASSERT_TRUE(Eventually([&] { return !WithMessage("User connection status received").empty(); },
                         5s));
  std::this_thread::sleep_for(500ms);  // the connection watch takes it over from the listener
  HttpReply second = Post({});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body,
            R"({"code":901,"message":"one session is already running, connection is not possible"})"
            "\n");
  EXPECT_EQ(server_.Starts().size(), 1u) << "nothing was started for the refused request";
  EXPECT_EQ(XServersOn99(), servers);

  // A program of the user outside the session's own: only "pkill -u" of the user ends it.
  const fs::path helper = CopySleeper(dir_.Path(), "plimo-apphelper");
  auto spawned = Spawn({.path = "/usr/sbin/runuser",
                        .argv = {"runuser", "-u", kUser, "--", helper.string()}});
  ASSERT_TRUE(spawned) << spawned.error().Text();
  ChildGuard endHelper(*spawned);
  ASSERT_TRUE(Eventually([&] { return !Named("plimo-apphelper").empty(); }, 5s));

  ASSERT_NO_FATAL_FAILURE(Report("USER_DISCONNECTED"));
  EXPECT_TRUE(TornDown());
  EXPECT_TRUE(Named("plimo-apphelper").empty());
  EXPECT_TRUE(daemon_->WaitForMessage("session is closed", 5s));
  // The X watcher finds the user gone already and does not tear down a second time.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(WithMessage("session is closed").size(), 1u);
}

}  // namespace
}  // namespace plimo::testing
