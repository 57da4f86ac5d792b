#include "services/socketlistener/socketlistener.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/status_socket.h"
#include "support/temp_dir.h"

namespace plimo::services {
namespace {

using models::Status;
using namespace std::chrono_literals;
namespace ge = gatewayerrors;

const logger::Logger& kLog = logger::Get(true);

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd = testing::ConnectUnix(path);
  EXPECT_TRUE(fd.Valid()) << "connect " << path;
  return fd;
}

void sendData(const UniqueFd& fd, const std::string& data) {
  EXPECT_TRUE(testing::WriteAll(fd, data));
}

// Whether the launcher still holds its end: an open, silent peer gives EAGAIN.
bool peerOpen(const UniqueFd& fd) {
  char c;
  return ::recv(fd.Get(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// The sockets this process holds open, both ends of every test connection included.
size_t openSockets() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

size_t countRecords(const testing::StdoutCapture& capture, std::string_view message) {
  const auto messages = testing::Messages(capture.Records());
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

constexpr auto kReadDelay = 1s;  // the protocol's pause between the accept and the read
constexpr std::string_view kSilentClosed =
    "[SOKET LISTENER]:> no status within the read deadline, connection closed";

using testing::RunningListener;

// User statuses go with the session their connection was accepted in.
TEST(StateDefinerTest, RoutesEachStatusToItsReader) {
  struct Case {
    Status status;
    bool toServ;
    bool keepOpen;
  } cases[] = {
      {Status::ServerStartFail, true, true},
      {Status::ServerReady, true, true},
      {Status::UserConnected, false, true},
      {Status::UserDisconnected, false, false},
  };
  constexpr uint64_t kSession = 7;
  SocketListener l("/unused");
  for (const Case& c : cases) {
    std::optional<Status> got;
    std::optional<uint64_t> session;
    std::jthread reader([&] {
      if (c.toServ) {
        got = l.servQueue.Receive({}, 5s);
        return;
      }
      if (std::optional<UserStatus> s = l.connQueue.Receive({}, 5s)) {
        got = s->status;
        session = s->session;
      }
    });
    EXPECT_EQ(l.stateDefiner(c.status, kSession, {}), c.keepOpen);
    reader.join();
    EXPECT_EQ(got, c.status);
    if (!c.toServ) {
      EXPECT_EQ(session, kSession);
    }
  }
}

TEST(StateDefinerTest, UnrecognisedStatusGoesNowhere) {
  SocketListener l("/unused", 50ms);
  testing::StdoutCapture capture;
  EXPECT_TRUE(l.stateDefiner(Status::None, 1, {}));
  EXPECT_FALSE(l.servQueue.Receive({}, 10ms));
  EXPECT_FALSE(l.connQueue.Receive({}, 10ms));
  EXPECT_TRUE(capture.Records().empty());
}

TEST(StateDefinerTest, SendWaitsForItsReader) {
  SocketListener l("/unused");
  std::atomic<bool> returned = false;
  std::jthread sender([&] {
    l.stateDefiner(Status::ServerReady, 1, {});
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(l.servQueue.Receive({}, 5s), Status::ServerReady);
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(StateDefinerTest, UntakenStatusIsDroppedAfterTheLimit) {
  SocketListener l("/unused", 100ms);
  testing::StdoutCapture capture;
  EXPECT_TRUE(l.stateDefiner(Status::ServerReady, 1, {}));
  // A later request must not see the stale status.
  EXPECT_FALSE(l.servQueue.Receive({}, 50ms));
  auto drop = testing::FindRecord(capture.Records(),
                                  "[SOKET LISTENER]:> status was not taken by any reader, dropped");
  ASSERT_TRUE(drop);
  EXPECT_EQ((*drop)["Level"], "warn");
  EXPECT_EQ((*drop)["status"], 1);
}

TEST(StateDefinerTest, StopEndsAPendingHandOverWithoutDrop) {
  SocketListener l("/unused");  // the full 30-second bound
  testing::StdoutCapture capture;
  std::stop_source stop;
  std::jthread sender([&] { l.stateDefiner(Status::UserConnected, 1, stop.get_token()); });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  sender.join();
  EXPECT_FALSE(l.connQueue.Receive({}, 10ms));
  EXPECT_FALSE(testing::FindRecord(
      capture.Records(), "[SOKET LISTENER]:> status was not taken by any reader, dropped"));
}

TEST(HandoverQueueTest, ReceiveEndsWithTimeoutOrStop) {
  SocketListener l("/unused");
  EXPECT_FALSE(l.servQueue.Receive({}, 20ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(l.connQueue.Receive(stop.get_token()));
}

// Root always; besides root only the user of the session that began last, until that session
// ends. The end of an earlier session leaves the one begun since as it is.
TEST(PeerTest, OnlyRootAndTheUserOfTheLastSessionUntilItEnds) {
  SocketListener l("/unused");
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<uid_t> allowed, refused;
  } steps[] = {
      {"before any session", [] {}, {0}, {1000}},
      {"session 1 of 1000", [&] { l.AllowPeer(1000, 1); }, {0, 1000}, {1001}},
      {"session 2 of 1001", [&] { l.AllowPeer(1001, 2); }, {0, 1001}, {1000}},
      {"late end of session 1", [&] { l.AllowNoPeer(1); }, {0, 1001}, {1000}},
      {"end of session 2", [&] { l.AllowNoPeer(2); }, {0}, {1000, 1001}},
      {"session 3 without a user",
       [&] { l.AllowPeer(SocketListener::kNoPeer, 3); },
       {0},
       {1001, SocketListener::kNoPeer}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    for (uid_t uid : step.allowed) EXPECT_TRUE(l.peerAllowed(uid)) << uid;
    for (uid_t uid : step.refused) EXPECT_FALSE(l.peerAllowed(uid)) << uid;
  }
}

// One connection per message, all queued at once; the listener reads them in order.
TEST(ListenerTest, ReadsOneStatusPerConnection) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  testing::StdoutCapture capture;
  RunningListener running(path);
  ASSERT_TRUE(running.WaitReady());

  struct Case {
    std::string message;
    std::optional<int> parsed;  // "check status"; none when nothing is read
  } cases[] = {
      {"SERVER_START_FAIL", 0},
      {"SERVER_READY", 1},
      {"USER_CONNECTED", 2},
      {"USER_DISCONNECTED", 3},
      {"SERVER_READY\n", -1},
      // The whole message is the name, not the C string it begins with.
      {std::string("SERVER_READY\0", 13), -1},
      {std::string("USER_CONNECTED\0USER_DISCONNECTED", 32), -1},
      {"SERVER_READYUSER_CONNECTED", -1},
      {"USER_CONNECTED" + std::string(2000, 'x'), -1},
      {"", std::nullopt},
      {"user_connected", -1},
  };
  std::vector<Status> serv, conn;
  std::stop_source doneServ;
  std::jthread servReader([&] {
    while (auto s = running.listener.servQueue.Receive(doneServ.get_token())) serv.push_back(*s);
  });
  std::jthread connReader([&] {
    // The three user statuses of the table, then the closing marker.
    while (conn.size() < 3) {
      auto s = running.listener.connQueue.Receive({}, 30s);
      if (!s) break;
      conn.push_back(s->status);
    }
  });

  std::vector<UniqueFd> clients;
  for (const Case& c : cases) {
    clients.push_back(connectTo(path));
    if (c.message.empty()) {
      clients.back().Reset();  // connected and gone without a word
    } else {
      sendData(clients.back(), c.message);
    }
  }
  clients.push_back(connectTo(path));
  sendData(clients.back(), "USER_CONNECTED");  // marks the end of the table
  connReader.join();
  doneServ.request_stop();
  servReader.join();

  EXPECT_EQ(serv, (std::vector<Status>{Status::ServerStartFail, Status::ServerReady}));
  EXPECT_EQ(conn, (std::vector<Status>{Status::UserConnected, Status::UserDisconnected,
                                       Status::UserConnected}));

  std::vector<int> parsed;
  size_t longest = 0;
  for (const auto& r : capture.Records()) {
    if (r.value("message", "") == "Check convert status from string") {
      parsed.push_back(r["check status"]);
    }
    if (r.value("message", "") == "Check sata from soket") {
      longest = std::max(longest, r["buf data"].get<std::string>().size());
    }
  }
  std::vector<int> expected;
  for (const Case& c : cases) {
    if (c.parsed) expected.push_back(*c.parsed);
  }
  expected.push_back(2);
  EXPECT_EQ(parsed, expected);
  EXPECT_EQ(longest, 1024u);  // one read of at most 1024 bytes

  // Closed at once after USER_DISCONNECTED; every other connection stays open until the stop.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].message.empty()) continue;
    EXPECT_EQ(peerOpen(clients[i]), cases[i].message != "USER_DISCONNECTED") << i;
  }
  Error err = running.Stop();
  EXPECT_TRUE(err);  // a stop is reported as an error, as any end of the listener
  EXPECT_TRUE(Is(err, ErrContextCanceled) || Is(err, ge::ErrConnWait)) << err.Text();
  for (size_t i = 0; i < clients.size(); ++i) {
    if (clients[i].Valid()) {
      EXPECT_FALSE(peerOpen(clients[i])) << i;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Sends `status` from a child of ours that runs as `uid` (and its group); gives whether it
// could connect. The sender check is made on the connection's credentials, so only a process
// that really runs as another user can test it.
bool sendAs(uid_t uid, const std::string& path, const std::string& status) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Nothing but system calls in the child of a threaded process: no allocation, no lock.
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::_exit(3);
    }
    // A refused sender's connection may be closed before its write, which then fails.
    [[maybe_unused]] ssize_t n = ::send(fd, status.data(), status.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) != pid) return false;
  EXPECT_EQ(wstatus, 0) << "sender as " << uid;  // exit 2: could not become it, 3: no connect
  return wstatus == 0;
}

// Only root and the session's user may report; another account's status is never handed over.
// Each sender is followed by root's SERVER_START_FAIL: connections are read in the order they
// came, so whatever came before the marker is what the sender's connection gave.
TEST(ListenerTest, HandsOverOnlyThePermittedSendersStatus) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  constexpr uid_t kNobody = 65534;
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // the other user reaches the socket
  const std::string path = dir / "status.s";
  testing::StdoutCapture capture;
  RunningListener running(path, SocketListener::kHandoverLimit, true);
  ASSERT_TRUE(running.WaitReady());

  struct Case {
    const char* name;
    std::function<void(SocketListener&)> before;  // what the sessions did before the send
    uid_t sender;
    bool handedOver;
  } cases[] = {
      {"no session yet", [](SocketListener&) {}, kNobody, false},
      {"another session's user", [](SocketListener& l) { l.AllowPeer(kNobody - 1, 1); }, kNobody,
       false},
      {"the session's user", [](SocketListener& l) { l.AllowPeer(kNobody, 2); }, kNobody, true},
      {"the session's user after an earlier session's end",
       [](SocketListener& l) { l.AllowNoPeer(1); }, kNobody, true},
      {"the user of an ended session", [](SocketListener& l) { l.AllowNoPeer(2); }, kNobody, false},
      {"root", [](SocketListener& l) { l.AllowPeer(kNobody - 1, 3); }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(running.listener);
    ASSERT_TRUE(sendAs(c.sender, path, "SERVER_READY"));
    ASSERT_TRUE(sendAs(0, path, "SERVER_START_FAIL"));
    std::vector<Status> got;
    while (got.empty() || got.back() != Status::ServerStartFail) {
      std::optional<Status> s = running.listener.servQueue.Receive({}, 20s);
      ASSERT_TRUE(s) << "the marker did not come";
      got.push_back(*s);
    }
    std::vector<Status> expected = {Status::ServerStartFail};
    if (c.handedOver) expected.insert(expected.begin(), Status::ServerReady);
    EXPECT_EQ(got, expected);
  }
  const auto refused = testing::FindRecord(
      capture.Records(), "[SOKET LISTENER]:> status sender is not permitted, connection closed");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["uid"], kNobody);
}

TEST(ListenerTest, ReplacesWhatIsLeftAtThePath) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  const std::vector<std::function<void()>> leftovers = {
      [&] { testing::WriteFile(path, "stale"); },
      [&] { std::filesystem::create_directory(path); },
      [&] {
        testing::WriteFile(dir / "target", "kept");
        std::filesystem::create_symlink(dir / "target", path);
      },
      // Left by anyone who can write to the socket's folder (the default is in /tmp).
      [&] { std::filesystem::create_symlink(dir / "nowhere", path); },
  };
  for (size_t i = 0; i < leftovers.size(); ++i) {
    leftovers[i]();
    RunningListener running(path);
    ASSERT_TRUE(running.WaitReady()) << i;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << i;
    running.Stop();
    EXPECT_FALSE(std::filesystem::exists(path)) << i;
  }
  // The links were replaced, never their targets.
  EXPECT_EQ(testing::ReadFile(dir / "target"), "kept");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "nowhere")));
}

TEST(ListenerTest, StopsWhileAReadWaitsForASilentPeer) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  testing::StdoutCapture capture;
  RunningListener running(path);
  ASSERT_TRUE(running.WaitReady());
  UniqueFd silent = connectTo(path);
  ASSERT_TRUE(capture.WaitFor("Conn returns", 5s));
  std::this_thread::sleep_for(1500ms);  // the reader is in its read by now
  running.Stop();
  EXPECT_TRUE(capture.WaitFor("Conn closed", 1s));
  EXPECT_TRUE(capture.WaitFor("[SOKET LISTENER]:> gCtx done", 1s));
  EXPECT_FALSE(peerOpen(silent));
}

// A peer that connects and never writes must not keep the statuses behind it from being read.
TEST(ListenerTest, ASilentPeerIsClosedAtTheReadDeadline) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  testing::StdoutCapture capture;
  RunningListener running(path);
  ASSERT_TRUE(running.WaitReady());

  UniqueFd silent = connectTo(path);
  ASSERT_TRUE(capture.WaitFor("Conn returns", 5s));  // the reader has it
  const auto start = std::chrono::steady_clock::now();
  UniqueFd ready = connectTo(path);
  sendData(ready, "SERVER_READY");
  std::optional<Status> got = running.listener.servQueue.Receive({}, 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, Status::ServerReady);
  // The silent one's pause and deadline, then the next one's pause.
  const auto expected = kReadDelay + SocketListener::kReadDeadline + kReadDelay;
  EXPECT_GE(took, expected - 200ms);
  EXPECT_LE(took, expected + 1500ms);

  char c;
  EXPECT_EQ(::recv(silent.Get(), &c, 1, MSG_DONTWAIT), 0);  // closed by the launcher
  auto warn = testing::FindRecord(capture.Records(), kSilentClosed);
  ASSERT_TRUE(warn);
  EXPECT_EQ((*warn)["Level"], "warn");
  EXPECT_TRUE(peerOpen(ready));
}

// The deadline starts after the pause: a status written late within it is still read.
TEST(ListenerTest, AStatusWrittenWithinTheDeadlineIsRead) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  testing::StdoutCapture capture;
  RunningListener running(path);
  ASSERT_TRUE(running.WaitReady());
  for (auto delay : {0ms, kReadDelay + SocketListener::kReadDeadline - 700ms}) {
    UniqueFd client = connectTo(path);
    std::this_thread::sleep_for(delay);
    sendData(client, "SERVER_START_FAIL");
    EXPECT_EQ(running.listener.servQueue.Receive({}, 10s), Status::ServerStartFail)
        << delay.count();
    EXPECT_TRUE(peerOpen(client)) << delay.count();
  }
  EXPECT_FALSE(testing::FindRecord(capture.Records(), kSilentClosed));
}

// The fast start reads a connection once it holds a whole status: a name still arriving is
// waited for, so it is read whole, and whatever else is there is read as it is.
TEST(ListenerTest, FastStartReadsTheWholeStatusOnceItIsThere) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  RunningListener running(path, SocketListener::kHandoverLimit, true);
  ASSERT_TRUE(running.WaitReady());
  struct Case {
    std::vector<std::string> parts;  // written 300 ms apart
    std::optional<Status> status;
  } cases[] = {
      {{"SERVER_READY"}, Status::ServerReady},
      {{"SERVER_", "READY"}, Status::ServerReady},
      {{"USER_DIS", "CONNECTED"}, std::nullopt},  // not a server status: goes elsewhere
      {{"SERVER_START_FAIL"}, Status::ServerStartFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts.front());
    UniqueFd client = connectTo(path);
    for (size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(300ms);
      sendData(client, c.parts[i]);
    }
    if (c.status) {
      EXPECT_EQ(running.listener.servQueue.Receive({}, 10s), c.status);
    } else {
      std::optional<UserStatus> got = running.listener.connQueue.Receive({}, 10s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, Status::UserDisconnected);
    }
  }
}

// A status belongs to the session during which its connection was accepted, however late it is
// read: a session that begins meanwhile does not make it its own.
TEST(ListenerTest, StatusBelongsToTheSessionOfItsAccept) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  testing::StdoutCapture capture;
  RunningListener running(path);  // read a second after the accept
  ASSERT_TRUE(running.WaitReady());
  running.listener.AllowPeer(::getuid(), 5);
  UniqueFd client = connectTo(path);
  sendData(client, "USER_CONNECTED");
  ASSERT_TRUE(capture.WaitFor("Conn returns", 10s));
  running.listener.AllowPeer(::getuid(), 6);
  std::optional<UserStatus> got = running.listener.connQueue.Receive({}, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::UserConnected);
  EXPECT_EQ(got->session, 5u);
}

// A status connection is kept, unread, until its peer closes it; then it is closed here too,
// so a long-running daemon does not pile up one descriptor per status.
TEST(ListenerTest, ClosesAKeptConnectionOnceItsPeerHasClosedIt) {
  testing::TempDir dir;
  const std::string path = dir / "status.s";
  testing::StdoutCapture capture;
  RunningListener running(path);
  ASSERT_TRUE(running.WaitReady());
  const size_t before = openSockets();

  // Unrecognised statuses: kept like any other, and nothing waits for a reader.
  const std::vector<std::string> early = {"SERVER_READY\n", "hello"};  // gone before the read
  const std::vector<std::string> late = {"SERVER_READY ", "USER_CONNECTED\n", "x"};
  std::vector<UniqueFd> clients;
  for (const std::string& message : early) {
    clients.push_back(connectTo(path));
    sendData(clients.back(), message);
    clients.back().Reset();
  }
  for (const std::string& message : late) {
    clients.push_back(connectTo(path));
    sendData(clients.back(), message);
  }
  UniqueFd staying = connectTo(path);
  sendData(staying, "SERVER_READY\n");
  const size_t total = early.size() + late.size() + 1;
  ASSERT_TRUE(testing::Eventually(
      [&] { return countRecords(capture, "Check convert status from string") == total; }, 20s));
  // Data written after the status is neither read nor taken for a close.
  sendData(staying, "USER_CONNECTED");

  // Both ends of the late ones and of the staying one.
  EXPECT_TRUE(
      testing::Eventually([&] { return openSockets() == before + 2 * (late.size() + 1); }, 5s))
      << openSockets() - before;
  for (UniqueFd& client : clients) client.Reset();
  EXPECT_TRUE(testing::Eventually([&] { return openSockets() == before + 2; }, 5s))
      << openSockets() - before;
  EXPECT_TRUE(peerOpen(staying));
  EXPECT_EQ(countRecords(capture, "Check convert status from string"), total);  // nothing more read

  running.Stop();
  EXPECT_FALSE(peerOpen(staying));
  staying.Reset();
  EXPECT_EQ(openSockets(), before - 1);  // the listening socket is gone too
}

TEST(ListenerTest, SetUpFailuresEndTheListener) {
  testing::TempDir dir;
  testing::WriteFile(dir / "file", "x");
  std::filesystem::create_directories(dir / "full" / "inner");
  struct Case {
    std::string path;
    const Error* sentinel;
    std::string record;
  } cases[] = {
      {dir / "missing" / "status.s", &ge::ErrFailedListenSocket, "error creating a listener"},
      {dir / "file" / "status.s", &ge::ErrCheckSocketExist,
       "[SOKET LISTENER]:> error while checking socket existence"},
      {dir / "full", &ge::ErrFailedRemoveSocket, "error when deleting a socket"},
  };
  for (const Case& c : cases) {
    testing::StdoutCapture capture;
    SocketListener l(c.path);
    Error err = l.RunListener({});
    EXPECT_TRUE(Is(err, *c.sentinel)) << c.path << ": " << err.Text();
    EXPECT_TRUE(err.Text().starts_with(c.sentinel->Text() + ": ")) << err.Text();
    EXPECT_TRUE(testing::FindRecord(capture.Records(), c.record)) << c.path;
  }
}

}  // namespace
}  // namespace plimo::services
