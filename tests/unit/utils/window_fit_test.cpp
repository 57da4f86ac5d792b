// Window fitting against a real X server: each test starts an Xvfb of its own on a display
// number nobody uses (from :120 up), so neither root nor display :99 is needed.

#include "services/utils/window_fit.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "server/gatewayerrors/errors.h"
#include "services/utils/xauthority.h"
#include "services/utils/xcb_handle.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/session_suite.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace plimo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const logger::Logger& kLog = logger::Get(true);  // debug records included

constexpr int kFirstDisplay = 120;
constexpr int kLastDisplay = 199;
const fs::path kSocketDir = "/tmp/.X11-unix";

// Also while an ending server still holds the number's abstract socket: a new server would
// get its file socket, but clients would reach the ending one first.
bool displayTaken(int n) {
  return fs::exists(fmt::format("/tmp/.X{}-lock", n)) ||
         fs::exists(kSocketDir / fmt::format("X{}", n)) || testing::AbstractXSocketBound(n);
}

UniqueFd devNull() { return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); }

// An Xvfb of the test's own, ended on destruction whatever the outcome.
class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    if (pid_ > 0) testing::EndProcesses({testing::RefOf(pid_)});
    // Only when it is ours and empty: another X server may have put its socket there since.
    if (madeSocketDir_) ::rmdir(kSocketDir.c_str());
  }

  // Starts it with one screen of width x height, with access control by the authority file
  // `auth` when given; the reason on failure.
  std::optional<std::string> Start(int width, int height, const std::string& auth = "") {
    if (!fs::exists(kSocketDir)) {
      if (::mkdir(kSocketDir.c_str(), 01777) != 0) return "mkdir " + kSocketDir.string();
      ::chmod(kSocketDir.c_str(), 01777);  // past the umask
      madeSocketDir_ = true;
    }
    const std::string screen = fmt::format("{}x{}x24", width, height);
    for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
      if (displayTaken(n)) continue;
      const std::string display = fmt::format(":{}", n);
      UniqueFd quiet = devNull();
      std::vector<std::string> argv = {"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp"};
      if (!auth.empty()) argv.insert(argv.end(), {"-auth", auth});
      std::expected<pid_t, Error> pid = Spawn({.path = "/usr/bin/Xvfb",
                                               .argv = argv,
                                               .stdoutFd = quiet.Get(),
                                               .stderrFd = quiet.Get()});
      if (!pid) return "start Xvfb: " + pid.error().Text();
      // Tests run side by side: when two servers start on one number, the socket that appears
      // may be the other's, so ours is ready only once the lock names it.
      bool exited = false, ready = false;
      const std::string socket = kSocketDir / fmt::format("X{}", n);
      testing::Eventually(
          [&] {
            exited = ::waitpid(*pid, nullptr, WNOHANG) == *pid;
            ready = !exited && fs::exists(socket) && testing::LockPid(n) == *pid;
            return exited || ready;
          },
          10s);
      if (exited) continue;  // someone took the number first
      pid_ = *pid;
      if (!ready) return "Xvfb " + display + " was not ready in 10 s";
      display_ = display;
      return std::nullopt;
    }
    return "no free display number";
  }

  const std::string& Display() const { return display_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
  bool madeSocketDir_ = false;
};

using XConn = XcbConnection;
template <typename T>
using XReply = XcbReply<T>;

xcb_screen_t* screen(xcb_connection_t* conn) {
  return xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
}

// The viewable children of the root window, bottom first.
std::vector<xcb_window_t> viewableTopLevels(xcb_connection_t* conn) {
  std::vector<xcb_window_t> found;
  XReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(conn, xcb_query_tree(conn, screen(conn)->root), nullptr));
  if (!tree) return found;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    XReply<xcb_get_window_attributes_reply_t> attrs(xcb_get_window_attributes_reply(
        conn, xcb_get_window_attributes(conn, children[i]), nullptr));
    if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) found.push_back(children[i]);
  }
  return found;
}

struct Rect {
  int x, y, width, height;
  bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  return os << r.x << "," << r.y << " " << r.width << "x" << r.height;
}

// Where the window is on the root window, and its size.
Rect geometry(xcb_connection_t* conn, xcb_window_t window) {
  XReply<xcb_get_geometry_reply_t> geo(
      xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));
  XReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
      conn, xcb_translate_coordinates(conn, window, screen(conn)->root, 0, 0), nullptr));
  if (!geo || !at) return {-1, -1, -1, -1};
  return {at->dst_x, at->dst_y, geo->width, geo->height};
}

xcb_window_t newWindow(xcb_connection_t* conn, int x, int y) {
  const xcb_window_t window = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen(conn)->root,
                    static_cast<int16_t>(x), static_cast<int16_t>(y), 200, 150, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen(conn)->root_visual, 0, nullptr);
  return window;
}

void roundTrip(xcb_connection_t* conn) {
  XReply<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

// The fixture client on `display`; ended with the guard.
std::unique_ptr<testing::ChildGuard> startClient(const std::string& display,
                                                 std::vector<std::string> flags) {
  std::vector<std::string> argv = {"fixed_size_client", "--display", display};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::expected<pid_t, Error> pid =
      Spawn({.path = std::string(PLIMO_FIXTURE_DIR) + "/fixed_size_client", .argv = argv});
  if (!pid) {
    ADD_FAILURE() << pid.error().Text();
    return nullptr;
  }
  return std::make_unique<testing::ChildGuard>(*pid);
}

std::vector<nlohmann::json> recordsWith(const std::vector<nlohmann::json>& records,
                                        std::string_view message) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& r : records) {
    if (r.value("message", "") == message) found.push_back(r);
  }
  return found;
}

class WindowFitTest : public ::testing::Test {
 protected:
  // Starts the test's X server and connects to it.
  void StartX(int width, int height) {
    if (std::optional<std::string> failure = xvfb_.Start(width, height)) {
      FAIL() << *failure;
    }
    conn_.reset(xcb_connect(xvfb_.Display().c_str(), nullptr));
    ASSERT_EQ(xcb_connection_has_error(conn_.get()), 0) << "connect to " << xvfb_.Display();
  }

  // The one viewable top-level window, once there is one.
  xcb_window_t WaitForWindow() {
    std::vector<xcb_window_t> windows;
    testing::Eventually([&] { return !(windows = viewableTopLevels(conn_.get())).empty(); });
    if (windows.size() != 1) {
      ADD_FAILURE() << windows.size() << " viewable windows";
      return XCB_WINDOW_NONE;
    }
    return windows[0];
  }

  Xvfb xvfb_;  // before conn_: the connection goes first
  XConn conn_;
};

// WM_NORMAL_HINTS as 18 32-bit fields: flags, x, y, width, height, min width and height,
// max width and height, and the rest left 0.
std::vector<uint32_t> hints(uint32_t flags, int32_t minW, int32_t minH, int32_t maxW,
                            int32_t maxH) {
  std::vector<uint32_t> fields(18, 0);
  fields[0] = flags;
  fields[5] = static_cast<uint32_t>(minW);
  fields[6] = static_cast<uint32_t>(minH);
  fields[7] = static_cast<uint32_t>(maxW);
  fields[8] = static_cast<uint32_t>(maxH);
  return fields;
}

constexpr uint32_t kPMinSize = 1 << 4;
constexpr uint32_t kPMaxSize = 1 << 5;
constexpr uint32_t kBoth = kPMinSize | kPMaxSize;

TEST_F(WindowFitTest, CheckResizableReadsTheSizeHints) {
  ASSERT_NO_FATAL_FAILURE(StartX(640, 480));
  std::vector<uint32_t> pinned = hints(kBoth, 300, 200, 300, 200);
  std::vector<uint32_t> longer = pinned;
  longer.resize(24, 7);
  std::vector<uint32_t> pinnedAndMore = pinned;
  pinnedAndMore[0] |= 1 | 2 | 8 | (1 << 6) | (1 << 8);  // USPosition, USSize, PSize, inc, base
  // The 15 fields of pre-ICCCM hints, which the X libraries still accept.
  std::vector<uint32_t> oldStyle(pinned.begin(), pinned.begin() + 15);
  std::vector<uint32_t> oneShort(pinned.begin(), pinned.begin() + 17);

  struct Case {
    const char* name;
    std::optional<std::vector<uint32_t>> fields;  // nullopt: no property at all
    bool resizable;
    xcb_atom_t type = XCB_ATOM_WM_SIZE_HINTS;
    uint8_t format = 32;
  } cases[] = {
      {"absent", std::nullopt, true},
      {"empty", std::vector<uint32_t>{}, true},
      {"one field short of the 18", oneShort, true},
      {"old 15-field hints", oldStyle, true},
      {"min = max", pinned, false},
      {"min = max, longer than 18 fields", longer, false},
      {"min = max among other hints", pinnedAndMore, false},
      {"min < max", hints(kBoth, 300, 200, 301, 201), true},
      {"min > max", hints(kBoth, 300, 200, 200, 100), true},
      {"equal width only", hints(kBoth, 300, 200, 300, 400), true},
      {"equal height only", hints(kBoth, 300, 200, 600, 200), true},
      {"zero sizes", hints(kBoth, 0, 0, 0, 0), true},
      {"zero width", hints(kBoth, 0, 200, 0, 200), true},
      {"zero height", hints(kBoth, 300, 0, 300, 0), true},
      {"negative sizes", hints(kBoth, -5, -5, -5, -5), true},
      {"only PMinSize", hints(kPMinSize, 300, 200, 300, 200), true},
      {"only PMaxSize", hints(kPMaxSize, 300, 200, 300, 200), true},
      {"no flags", hints(0, 300, 200, 300, 200), true},
      // Not size hints at all, though the bytes would pin the size if read as such.
      {"8-bit string", pinned, true, XCB_ATOM_STRING, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xcb_window_t window = newWindow(conn_.get(), 0, 0);
    if (c.fields) {
      const auto units = static_cast<uint32_t>(c.fields->size() * (c.format == 32 ? 1 : 4));
      xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                          c.type, c.format, units, c.fields->data());
    }
    std::expected<bool, Error> resizable = checkResizable(conn_.get(), window);
    ASSERT_TRUE(resizable) << resizable.error().Text();
    EXPECT_EQ(*resizable, c.resizable);
    xcb_destroy_window(conn_.get(), window);
  }
}

TEST_F(WindowFitTest, CheckResizableReportsAWindowThatCannotBeRead) {
  ASSERT_NO_FATAL_FAILURE(StartX(640, 480));
  const xcb_window_t window = newWindow(conn_.get(), 0, 0);
  xcb_destroy_window(conn_.get(), window);
  testing::StdoutCapture out;
  std::expected<bool, Error> resizable = checkResizable(conn_.get(), window);
  out.Stop();
  ASSERT_FALSE(resizable);
  EXPECT_EQ(resizable.error().Text(),
            fmt::format("GetProperty: X error BadWindow (3), resource 0x{:x}", window));
  std::optional<nlohmann::json> record =
      testing::FindRecord(out.Records(), "failed to get the window property");
  ASSERT_TRUE(record) << out.Text();
  EXPECT_EQ(testing::TextField(*record, "Level"), "error");
  EXPECT_EQ(testing::TextField(*record, "error"), resizable.error().Text());
}

TEST_F(WindowFitTest, ResizableClientFillsTheScreen) {
  ASSERT_NO_FATAL_FAILURE(StartX(1280, 800));
  std::unique_ptr<testing::ChildGuard> client = startClient(xvfb_.Display(), {"--resizable"});
  const xcb_window_t window = WaitForWindow();
  ASSERT_NE(window, XCB_WINDOW_NONE);
  ASSERT_EQ(geometry(conn_.get(), window), (Rect{10, 10, 300, 200}));

  testing::StdoutCapture out;
  Error err = resizeApp(xvfb_.Display());
  out.Stop();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(geometry(conn_.get(), window), (Rect{0, 0, 1280, 800}));
  std::optional<nlohmann::json> checked = testing::FindRecord(out.Records(), "check resizable");
  ASSERT_TRUE(checked) << out.Text();
  EXPECT_EQ(testing::Field(*checked, "resizable"), true);
  std::optional<nlohmann::json> child = testing::FindRecord(out.Records(), "check child window");
  ASSERT_TRUE(child) << out.Text();
  EXPECT_EQ(testing::Field(*child, "window"), window);
}

TEST_F(WindowFitTest, FixedSizeClientIsCentredAtHalfTheScreen) {
  struct Case {
    int width, height;
    Rect fitted;
  } cases[] = {
      {1366, 768, {341, 192, 683, 384}},
      {1920, 1080, {480, 270, 960, 540}},
      // Odd sizes: x is (W - W/2)/2 with the remainders dropped, not W/4.
      {1283, 803, {321, 201, 641, 401}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
    Xvfb xvfb;
    std::optional<std::string> failure = xvfb.Start(c.width, c.height);
    ASSERT_FALSE(failure) << *failure;
    XConn conn(xcb_connect(xvfb.Display().c_str(), nullptr));
    ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
    std::unique_ptr<testing::ChildGuard> client = startClient(xvfb.Display(), {});
    std::vector<xcb_window_t> windows;
    testing::Eventually([&] { return !(windows = viewableTopLevels(conn.get())).empty(); });
    ASSERT_EQ(windows.size(), 1u);

    testing::StdoutCapture out;
    Error err = resizeApp(xvfb.Display());
    out.Stop();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(geometry(conn.get(), windows[0]), c.fitted);
    std::optional<nlohmann::json> checked = testing::FindRecord(out.Records(), "check resizable");
    ASSERT_TRUE(checked) << out.Text();
    EXPECT_EQ(testing::Field(*checked, "resizable"), false);
  }
}

// The lowest viewable window is fitted: unmapped windows are passed over, and a window without
// WM_NORMAL_HINTS counts as resizable.
TEST_F(WindowFitTest, FitsTheLowestViewableWindow) {
  ASSERT_NO_FATAL_FAILURE(StartX(1024, 768));
  const xcb_window_t hidden = newWindow(conn_.get(), 5, 5);
  const xcb_window_t lowest = newWindow(conn_.get(), 20, 20);
  const xcb_window_t upper = newWindow(conn_.get(), 40, 40);
  xcb_map_window(conn_.get(), lowest);
  xcb_map_window(conn_.get(), upper);
  roundTrip(conn_.get());

  testing::StdoutCapture out;
  Error err = resizeApp(xvfb_.Display());
  out.Stop();
  ASSERT_FALSE(err) << err.Text();
  // Looked at from the bottom up, and no further than the first viewable one.
  std::vector<nlohmann::json> looked = recordsWith(out.Records(), "check child window");
  ASSERT_EQ(looked.size(), 2u) << out.Text();
  EXPECT_EQ(testing::Field(looked[0], "window"), hidden);
  EXPECT_EQ(testing::Field(looked[1], "window"), lowest);
  EXPECT_EQ(geometry(conn_.get(), lowest), (Rect{0, 0, 1024, 768}));
  EXPECT_EQ(geometry(conn_.get(), upper), (Rect{40, 40, 200, 150}));
  EXPECT_EQ(geometry(conn_.get(), hidden), (Rect{5, 5, 200, 150}));
}

TEST_F(WindowFitTest, NoWindowIsErrAppNotDisplayed) {
  ASSERT_NO_FATAL_FAILURE(StartX(640, 480));
  const xcb_window_t unmapped = newWindow(conn_.get(), 0, 0);
  roundTrip(conn_.get());
  testing::StdoutCapture out;
  Error err = resizeApp(xvfb_.Display());
  out.Stop();
  EXPECT_EQ(err, gatewayerrors::ErrAppNotDisplayed);  // the sentinel itself, not wrapped
  std::optional<nlohmann::json> record =
      testing::FindRecord(out.Records(), "Application window not found or not displayed");
  ASSERT_TRUE(record) << out.Text();
  EXPECT_EQ(testing::TextField(*record, "Level"), "error");
  std::optional<nlohmann::json> child = testing::FindRecord(out.Records(), "check child window");
  ASSERT_TRUE(child) << out.Text();
  EXPECT_EQ(testing::Field(*child, "window"), unmapped);
}

TEST_F(WindowFitTest, NoXServerIsErrXServerConn) {
  int unused = kFirstDisplay;
  while (unused <= kLastDisplay && displayTaken(unused)) ++unused;
  testing::StdoutCapture out;
  Error err = resizeApp(fmt::format(":{}", unused));
  out.Stop();
  EXPECT_TRUE(Is(err, gatewayerrors::ErrXServerConn)) << err.Text();
  EXPECT_EQ(err.Text(), fmt::format("error when connecting to the X server: cannot open display "
                                    "\":{}\": socket, pipe or stream error",
                                    unused));
  std::optional<nlohmann::json> record =
      testing::FindRecord(out.Records(), "error when connecting to the X server");
  ASSERT_TRUE(record) << out.Text();
  EXPECT_EQ(testing::TextField(*record, "Level"), "error");
}

// Under access control only the cookie opens the display: the fitting presents the one it is
// given, and a resizer that gets its cookie late fits the window from then on.
TEST(WindowFitAccessTest, OnlyTheSessionsCookieOpensTheDisplay) {
  testing::TempDir tmp;
  const std::string dir = tmp / "xauth";
  const XCookie cookie = *XCookie::Generate();
  ASSERT_FALSE(writeServerAuthority(dir, 99, cookie));
  Xvfb xvfb;
  std::optional<std::string> failure = xvfb.Start(640, 480, serverAuthorityPath(dir, 99));
  ASSERT_FALSE(failure) << *failure;

  const XCookie other = *XCookie::Generate();
  struct Case {
    std::string name;
    const XCookie* cookie;
    bool opens;
  } cases[] = {{"no cookie", nullptr, false},
               {"another cookie", &other, false},
               {"its cookie", &cookie, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int screen = 0;
    XcbConnection conn = testing::ConnectX(xvfb.Display(), c.cookie, &screen);
    EXPECT_EQ(xcb_connection_has_error(conn.get()) == 0, c.opens);
    testing::StdoutCapture out;
    Error err = resizeApp(xvfb.Display(), c.cookie);
    // Connected, it finds no window: the display has none.
    EXPECT_TRUE(
        Is(err, c.opens ? gatewayerrors::ErrAppNotDisplayed : gatewayerrors::ErrXServerConn))
        << err.Text();
  }

  // The first attempt has no cookie yet, the others have.
  int asked = 0;
  testing::StdoutCapture out;
  std::jthread task([&](std::stop_token stop) {
    resizer(xvfb.Display(), stop, [&]() -> std::optional<XCookie> {
      if (asked++ == 0) return std::nullopt;
      return cookie;
    });
  });
  ASSERT_TRUE(out.WaitFor("Application window not found or not displayed", 10s)) << out.Text();
  task.request_stop();
  task.join();
  const std::vector<nlohmann::json> failed = recordsWith(out.Records(), "resize app window failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_TRUE(
      testing::TextField(failed[0], "error").starts_with("error when connecting to the X server"))
      << out.Text();
  EXPECT_EQ(asked, 2);
}

// The application's Xvfb is its user's, who can stop it: the X server then takes the connection
// and never answers. An attempt still ends at its limit, a lost connection, and the daemon's
// stop ends a resizer waiting on it at once; neither waits for the server to go on.
TEST_F(WindowFitTest, AStoppedServerHoldsTheFittingOnlyUntilItsLimitOrTheStop) {
  ASSERT_NO_FATAL_FAILURE(StartX(640, 480));
  ASSERT_EQ(::kill(xvfb_.Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{xvfb_.Pid()};
  testing::StdoutCapture out;
  // Left waiting, a check that the server is back ends it; the test fails all the same.
  auto awaitEnd = [&](std::future<void>& done, std::chrono::seconds limit, const char* what) {
    if (done.wait_for(limit) == std::future_status::ready) return;
    ADD_FAILURE() << what << " still waits for the stopped server after " << limit.count() << " s";
    ::kill(xvfb_.Pid(), SIGCONT);
    done.wait();
  };

  std::promise<Error> attempt;
  std::future<void> attempted = std::async(std::launch::async, [&] {
    attempt.set_value(resizeApp(xvfb_.Display()));
  });
  awaitEnd(attempted, 2 * kFitLimit, "an attempt");
  Error err = attempt.get_future().get();
  EXPECT_TRUE(Is(err, gatewayerrors::ErrXServerConn)) << err.Text();

  std::stop_source stop;
  std::future<void> resized = std::async(std::launch::async, [&] {
    resizer(xvfb_.Display(), stop.get_token());
  });
  ASSERT_TRUE(out.WaitFor("trying resize window", 2s)) << out.Text();
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  awaitEnd(resized, kFitLimit / 2, "a stopped resizer");
}

// Half of a 1x1 screen is 0x0, a size the server refuses.
TEST_F(WindowFitTest, RefusedCentringIsErrFailedToCenterWindow) {
  ASSERT_NO_FATAL_FAILURE(StartX(1, 1));
  std::unique_ptr<testing::ChildGuard> client = startClient(xvfb_.Display(), {});
  ASSERT_NE(WaitForWindow(), XCB_WINDOW_NONE);
  testing::StdoutCapture out;
  Error err = resizeApp(xvfb_.Display());
  out.Stop();
  EXPECT_TRUE(Is(err, gatewayerrors::ErrFailedToCenterWindow)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with(
      "failed to center the application window: ConfigureWindow: X error BadValue (2)"))
      << err.Text();
  std::optional<nlohmann::json> record =
      testing::FindRecord(out.Records(), "failed to center the window");
  ASSERT_TRUE(record) << out.Text();
  EXPECT_EQ(testing::TextField(*record, "Level"), "error");
}

// The whole schedule (about 15 s): a window mapped 7 s in is missed by the attempts at 0, 3 and
// 6 s, fitted at 9 s and again at 12 s; the task ends after the pause that follows the last.
TEST_F(WindowFitTest, ResizerMakesFiveAttemptsThreeSecondsApart) {
  ASSERT_NO_FATAL_FAILURE(StartX(1366, 768));
  std::unique_ptr<testing::ChildGuard> client =
      startClient(xvfb_.Display(), {"--map-after-ms", "7000"});
  testing::StdoutCapture out;
  const auto start = std::chrono::steady_clock::now();
  resizer(xvfb_.Display(), std::stop_source().get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  out.Stop();
  EXPECT_GE(took, 14500ms);
  EXPECT_LE(took, 17s);

  const std::vector<nlohmann::json> records = out.Records();
  const std::vector<nlohmann::json> tries = recordsWith(records, "trying resize window");
  ASSERT_EQ(tries.size(), 5u) << out.Text();
  for (size_t i = 0; i < tries.size(); ++i) {
    EXPECT_EQ(testing::Field(tries[i], "try"), i);
    EXPECT_EQ(testing::TextField(tries[i], "Level"), "debug");
  }
  const std::vector<nlohmann::json> failed = recordsWith(records, "resize app window failed");
  ASSERT_EQ(failed.size(), 3u) << out.Text();
  for (const nlohmann::json& r : failed) {
    EXPECT_EQ(testing::TextField(r, "error"), gatewayerrors::ErrAppNotDisplayed.Text());
  }
  EXPECT_EQ(recordsWith(records, "check resizable").size(), 2u) << out.Text();
  std::vector<xcb_window_t> windows = viewableTopLevels(conn_.get());
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(geometry(conn_.get(), windows[0]), (Rect{341, 192, 683, 384}));
}

TEST_F(WindowFitTest, ResizerEndsWhenTheDaemonStops) {
  ASSERT_NO_FATAL_FAILURE(StartX(640, 480));
  testing::StdoutCapture out;

  // Stopped before it begins: not one attempt.
  std::stop_source stopped;
  stopped.request_stop();
  resizer(xvfb_.Display(), stopped.get_token());
  EXPECT_TRUE(recordsWith(out.Records(), "trying resize window").empty()) << out.Text();

  // Stopped half a second into the 3 s pause after the first attempt: it returns without
  // sleeping out the 2.5 s left.
  std::jthread task([&](std::stop_token stop) { resizer(xvfb_.Display(), stop); });
  ASSERT_TRUE(out.WaitFor("resize app window failed", 2s)) << out.Text();
  std::this_thread::sleep_for(500ms);
  const auto asked = std::chrono::steady_clock::now();
  task.request_stop();
  task.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  out.Stop();
  EXPECT_EQ(recordsWith(out.Records(), "trying resize window").size(), 1u) << out.Text();
}

}  // namespace
}  // namespace plimo::services
