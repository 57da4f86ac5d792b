// The two endpoints through the running daemon against the host's real PAM stack, and the
// guessing limit as an attacker meets it: names that PAM would read shorter than they are, a
// run of new names that fills the limiter's table, and the client address the limit is kept
// for.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/pam_account.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

constexpr char kPassword[] = "Plimo-Endpoint-Secret-7731";
// The guessing limit's own numbers: failures per pair and window, and the pairs it remembers.
constexpr int kLimit = 10;
constexpr int kCapacity = 4096;

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLIMO_SKIP_UNLESS_ROOT();
    ASSERT_FALSE(pam_.Ensure());
    ASSERT_FALSE(account_.Create(kPassword));
    auto [cert, key] = MakeCertificate(dir_.Path());
    port_ = FreePort();
    daemon_.emplace(Daemon::Options{
        .args = {"-addr", fmt::format("127.0.0.1:{}", port_), "-tls_cert", cert, "-tls_key",
                 key, "-socket", (dir_ / "status.s").string(), "-tls_off", "-debug"}});
    ASSERT_TRUE(daemon_->WaitNotify());
    ASSERT_TRUE(WaitForPort(port_));
  }

  void TearDown() override {
    if (!daemon_) return;
    const std::string out = daemon_->Stdout() + daemon_->Stderr();
    EXPECT_EQ(out.find(kPassword), std::string::npos) << "the password reached the logs";
    daemon_.reset();
  }

  std::string Body(const std::string& password, const std::string& app = "") {
    std::string body =
        fmt::format(R"({{"username":"{}","password":"{}")", account_.Name(), password);
    if (!app.empty()) body += fmt::format(R"(,"app":"{}")", app);
    return body + "}";
  }

  // A body for `name` and `password`, both written into the JSON text as they are (escapes
  // included).
  static std::string Credentials(const std::string& name, const std::string& password) {
    return fmt::format(R"({{"username":"{}","password":"{}"}})", name, password);
  }

  // One request from the local address `from`.
  RawAnswer Post(const std::string& target, const std::string& body,
                 const std::string& from = "127.0.0.1") const {
    return RawExchange(port_, PostRequest(target, body), 30s, RawRead::Answer, from);
  }

  // `count` wrong passwords of the test account from `from`, sent at once so that PAM's failure
  // delays overlap; each must be PAM's 401.
  void FailTimes(int count, const std::string& from) {
    std::atomic<int> refused{0};
    std::vector<std::jthread> clients;
    clients.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      clients.emplace_back([&] {
        if (Post("/app", Body("not-the-password"), from).status != 401) ++refused;
      });
    }
    clients.clear();
    ASSERT_EQ(refused, 0) << "of " << count << " wrong passwords from " << from;
  }

  // How many records with this message the daemon has written.
  size_t Count(const std::string& message) const {
    size_t n = 0;
    for (const auto& rec : daemon_->Records()) n += rec.value("message", "") == message ? 1 : 0;
    return n;
  }

  TempDir dir_;
  PamServiceFile pam_;
  TestAccount account_{"plimoendpoint"};
  int port_ = 0;
  std::optional<Daemon> daemon_;
};

TEST_F(EndpointsTest, WrongPasswordIsAPlainText401) {
  for (const char* target : {"/auth", "/app"}) {
    HttpReply r = HttpRequest("POST", port_, target, Body("not-the-password", "xterm"));
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "wrong credentials: Authentication failure\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(EndpointsTest, AppNameIsCheckedOnlyAfterAuthentication) {
  HttpReply wrong = HttpRequest("POST", port_, "/app", Body("not-the-password"));
  EXPECT_EQ(wrong.status, 401);

  HttpReply right = HttpRequest("POST", port_, "/app", Body(kPassword));
  EXPECT_EQ(right.status, 400);
  EXPECT_EQ(right.body, R"({"code":209,"message":"no application name in the request"})"
                        "\n");
  bool cleaned = false;
  for (const auto& r : daemon_->Records()) {
    const std::string msg = r.value("message", "");
    cleaned = cleaned || msg == "clear shared folders failed" || msg == "close xrdp session failed";
  }
  EXPECT_FALSE(cleaned) << "no clean-up without an application";
}

// Sends one request with this exact target over a plain connection; the status code of the
// answer, 0 when none came.
int rawRequestStatus(int port, const std::string& target, const std::string& body) {
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      target, port, body.size(), body);
  return RawExchange(port, request, 40s).status;
}

// A target in absolute form, as a client talking through a proxy sends it, is routed on its path.
TEST_F(EndpointsTest, AbsoluteFormTargetIsRoutedOnItsPath) {
  const std::string authority = fmt::format("http://127.0.0.1:{}", port_);
  for (const char* path : {"/auth", "/app"}) {
    EXPECT_EQ(rawRequestStatus(port_, authority + path, Body("not-the-password", "xterm")), 401)
        << path;
  }
  EXPECT_EQ(rawRequestStatus(port_, authority + "/nothing", Body("not-the-password")), 404);
  EXPECT_EQ(rawRequestStatus(port_, authority, Body("not-the-password")), 404);
}

TEST_F(EndpointsTest, RightPasswordPassesAndTheHostIsPrepared) {
  // No screen size: the session start fails at the X configuration, after authentication.
  HttpReply r = HttpRequest("POST", port_, "/auth", Body(kPassword));
  // Authentication passed: the answer is neither the 401 nor the PAM 500 (code 451).
  EXPECT_NE(r.status, 401) << r.body;
  EXPECT_EQ(r.body.find("\"code\":451"), std::string::npos) << r.body;
  bool authData = false, pamError = false, camera = false;
  for (const auto& rec : daemon_->Records()) {
    const std::string msg = rec.value("message", "");
    if (msg == "Check data from body") {
      authData = true;
      EXPECT_FALSE(rec["auth data"].contains("password"));
      EXPECT_EQ(rec["auth data"]["username"], account_.Name());
      EXPECT_EQ(rec["auth data"]["orientation"], nlohmann::json::array());
    }
    if (rec.contains("model form body")) {
      EXPECT_EQ(rec["model form body"]["orientation"], nlohmann::json::array());
    }
    pamError = pamError || msg == "error during PAM authentication";
    camera = camera || msg == "media pipe server startup file not found" ||
             msg == "create virt cam failed";
  }
  EXPECT_TRUE(authData);
  EXPECT_FALSE(pamError);
  EXPECT_TRUE(camera || std::filesystem::exists("/opt/mediapipe-server/mediapipe_server"));
}

// Ten wrong passwords for one account from one address, then that pair is refused at once
// (even with the right password) without a PAM call; another account is not.
TEST_F(EndpointsTest, GuessingIsLimitedPerAccountAndAddress) {
  for (int i = 0; i < 10; ++i) {
    HttpReply r = HttpRequest("POST", port_, "/auth", Body("not-the-password"));
    ASSERT_EQ(r.status, 401) << i << " " << r.body;
  }
  const size_t attempts = Count("error during PAM authentication");
  for (const char* target : {"/auth", "/app"}) {
    HttpReply r = HttpRequest("POST", port_, target, Body(kPassword, "xterm"));
    EXPECT_EQ(r.status, 429) << target << " " << r.body;
    EXPECT_EQ(r.body, "too many failed authentications: try again later\n");
    const std::string retryAfter = r.Header("Retry-After");
    int seconds = 0;
    const auto [end, ec] =
        std::from_chars(retryAfter.data(), retryAfter.data() + retryAfter.size(), seconds);
    EXPECT_TRUE(ec == std::errc() && end == retryAfter.data() + retryAfter.size()) << retryAfter;
    EXPECT_GT(seconds, 0);
    EXPECT_LE(seconds, 60);
  }
  size_t after = 0, warned = 0;
  for (const auto& rec : daemon_->Records()) {
    const std::string msg = rec.value("message", "");
    after += msg == "error during PAM authentication" ? 1 : 0;
    if (msg.starts_with("too many failed authentications")) {
      ++warned;
      EXPECT_EQ(rec.value("Level", ""), "warn");
      EXPECT_EQ(rec.value("user", ""), account_.Name());
      EXPECT_EQ(rec.value("address", ""), "127.0.0.1");
    }
  }
  EXPECT_EQ(after, attempts) << "PAM was asked again";
  EXPECT_EQ(warned, 1u);
  // Another account from the same address still gets its own answer.
  const std::string other = R"({"username":"plimo-nosuchuser","password":"x"})";
  EXPECT_EQ(HttpRequest("POST", port_, "/auth", other).status, 401);
}

// Wrong passwords cost each request PAM's failure delay. Forty-eight clients that send them
// for unknown accounts, each as soon as its last answer came, must not keep the right password
// out: every request with it is authenticated (400 for the missing application name), none is
// turned away busy. A wrong password's 401 still waits the delay.
TEST_F(EndpointsTest, WrongPasswordsDoNotStarveTheRightOne) {
  std::atomic<bool> flooding{true};
  std::atomic<int> wrongAnswered{0}, wrongBusy{0};
  constexpr int kClients = 48;
  std::vector<std::jthread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string request =
          PostRequest("/app", fmt::format(R"({{"username":"plimo-nosuch-{}","password":"x"}})", i));
      while (flooding) {
        RawAnswer r = RawExchange(port_, request, 30s);
        ++wrongAnswered;
        wrongBusy += r.status == 503 ? 1 : 0;
      }
    });
  }
  std::this_thread::sleep_for(2s);  // every client has a request in
  const auto end = std::chrono::steady_clock::now() + 10s;
  std::chrono::duration<double, std::milli> slowest{};
  int probes = 0;
  while (std::chrono::steady_clock::now() < end) {
    RawAnswer r = RawExchange(port_, PostRequest("/app", Body(kPassword)), 30s);
    ++probes;
    EXPECT_EQ(r.status, 400) << "probe " << probes << " after " << r.elapsed.count() << " ms: "
                             << r.body;
    slowest = std::max(slowest, r.elapsed);
    std::this_thread::sleep_for(500ms);
  }
  flooding = false;
  clients.clear();
  std::cout << probes << " right-password requests, the slowest answered in " << slowest.count()
            << " ms; " << wrongAnswered << " wrong ones answered, " << wrongBusy << " with 503\n";
  EXPECT_EQ(wrongBusy, 0);

  // The delay slows guessing still: pam_unix asks for about 2 s (libpam varies it by half).
  RawAnswer wrong = RawExchange(port_, PostRequest("/app", Body("not-the-password")), 30s);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_GE(wrong.elapsed, 900ms);
}

// Preparing the camera ends whatever holds it, anyone's, and reloads a kernel module: only a
// request that has passed authentication may cause it.
TEST_F(EndpointsTest, CameraIsPreparedOnlyAfterAuthentication) {
  const std::filesystem::path dir = "/opt/mediapipe-server";
  if (std::filesystem::exists(dir)) GTEST_SKIP() << dir << " exists: a media pipe server is here";
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } removeDir{dir};
  std::filesystem::create_directory(dir);
  WriteFile(dir / "mediapipe_server", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(dir / "mediapipe_server", std::filesystem::perms(0755));
  auto cameraSteps = [&] {
    size_t n = 0;
    for (const auto& rec : daemon_->Records()) {
      const std::string msg = rec.value("message", "");
      if (msg == "fuser failed" || msg == "config mediapipe failed" ||
          msg == "create virt cam failed" || msg.starts_with("run 'modprobe")) {
        ++n;
      }
    }
    return n;
  };

  HttpReply wrong = HttpRequest("POST", port_, "/auth", Body("not-the-password"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(cameraSteps(), 0u) << daemon_->Stdout();

  // No screen size: the start fails after the camera was prepared (modprobe fails here).
  HttpReply right = HttpRequest("POST", port_, "/auth", Body(kPassword));
  EXPECT_NE(right.status, 401) << right.body;
  EXPECT_GT(cameraSteps(), 0u) << daemon_->Stdout();
}

// The launcher's PAM service as pam_unix alone, without the failure delay it asks for, for the
// object's life; what was there before is put back. The limiter counts failures, however slow:
// without the delay a test fills its table in seconds from a few clients, well within one
// window, and below any connection bound.
class UndelayedPamService {
 public:
  UndelayedPamService() {
    std::ifstream in(kPamServicePath);
    if (in) saved_ = std::string(std::istreambuf_iterator<char>(in), {});
    write("auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
  }
  ~UndelayedPamService() {
    if (saved_) {
      write(*saved_);
    } else {
      std::filesystem::remove(kPamServicePath);
    }
  }
  UndelayedPamService(const UndelayedPamService&) = delete;
  UndelayedPamService& operator=(const UndelayedPamService&) = delete;

 private:
  static void write(const std::string& text) {
    std::ofstream(kPamServicePath, std::ios::trunc) << text;
    std::filesystem::permissions(kPamServicePath, std::filesystem::perms(0644));
  }

  std::optional<std::string> saved_;
};

// The code of a JSON error answer; 0 when the body is not one.
int64_t codeOf(const RawAnswer& r) {
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("code", int64_t{0}) : 0;
}

std::string messageOf(const RawAnswer& r) {
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("message", "") : "";
}

// PAM reads the user name as a C string: "name\u0000zz" would be checked as "name" while the
// guessing limit counted another name. Such names never reach PAM: the
// right password with a NUL suffix on the name is refused as an undecodable body, and so are
// the names an attacker would use to get past a refused pair. So is a password with a NUL in
// it, which PAM would read as the right one.
TEST_F(EndpointsTest, NamesWithANulAreRefusedBeforePam) {
  const std::string undecodable = "failed to deserealize the request body: ";
  for (const char* target : {"/auth", "/app"}) {
    for (const std::string& name : {account_.Name() + R"(\u0000zz)", account_.Name() + R"(\u0000)",
                                    R"(\u0000)" + account_.Name(), account_.Name() + R"(\n)"}) {
      RawAnswer r = Post(target, Credentials(name, kPassword));
      EXPECT_EQ(r.status, 400) << target << " " << name << ": " << r.body;
      EXPECT_EQ(codeOf(r), 901) << target << " " << name << ": " << r.body;
      EXPECT_EQ(messageOf(r), undecodable + "username holds a control character") << r.body;
    }
    RawAnswer r =
        Post(target, Credentials(account_.Name(), std::string(kPassword) + R"(\u0000zz)"));
    EXPECT_EQ(r.status, 400) << target << " " << r.body;
    EXPECT_EQ(codeOf(r), 901) << r.body;
    EXPECT_EQ(messageOf(r), undecodable + "password holds a NUL byte") << r.body;
  }
  EXPECT_EQ(Count("Check data from body"), 0u) << "a request reached authentication";

  // The account's own pair refused, the attack that followed: one name per request, each with
  // a NUL and a number after the account's name.
  FailTimes(kLimit, "127.0.0.1");
  const size_t pamFailures = Count("error during PAM authentication");
  EXPECT_EQ(pamFailures, static_cast<size_t>(kLimit));
  for (int i = 0; i < 12; ++i) {
    RawAnswer r =
        Post("/app", Credentials(fmt::format(R"({}\u0000{})", account_.Name(), i), "guess"));
    EXPECT_EQ(r.status, 400) << i << ": " << r.body;
    EXPECT_EQ(codeOf(r), 901) << i << ": " << r.body;
  }
  EXPECT_EQ(Count("error during PAM authentication"), pamFailures) << "PAM was asked again";
  EXPECT_EQ(Post("/app", Credentials(account_.Name(), kPassword)).status, 429);
}

// A refused pair stays refused while another client fills the limiter's table with new names
// (its pair would be the oldest to make room for them), and the run that fills the table is
// itself a guessing run: once the table is full, its client is refused for every name. Nobody
// else is: the account from a third address is authenticated, an unknown name gets its 401.
TEST_F(EndpointsTest, FillingTheTableNeitherFreesARefusedPairNorGoesOnForever) {
  const UndelayedPamService undelayed;
  const auto t0 = std::chrono::steady_clock::now();
  FailTimes(kLimit, "127.0.0.1");
  ASSERT_EQ(Post("/app", Credentials(account_.Name(), kPassword)).status, 429);

  // Unknown names from 127.0.0.2, a few clients at once, each until the run is refused.
  constexpr int kClients = 8;
  constexpr int kMaxNames = kCapacity + 400;
  std::atomic<int> next{0}, unauthorized{0}, tooMany{0}, other{0};
  {
    std::vector<std::jthread> clients;
    clients.reserve(kClients);
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = next++; i < kMaxNames && tooMany == 0; i = next++) {
          const int status =
              Post("/app", Credentials(fmt::format("plimo-fill-{}", i), "x"), "127.0.0.2").status;
          if (status == 401) {
            ++unauthorized;
          } else if (status == 429) {
            ++tooMany;
          } else {
            ++other;
          }
        }
      });
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  std::cout << unauthorized << " names failed and " << tooMany << " were refused in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";
  ASSERT_LT(elapsed, 50s) << "too slow to fill the table within the refused pair's minute";
  EXPECT_EQ(other, 0);
  EXPECT_GE(unauthorized, kCapacity - 1) << "the table was never full";
  EXPECT_GT(tooMany, 0) << "the run that filled the table was never refused";
  EXPECT_EQ(Post("/app", Credentials("plimo-fill-after", "x"), "127.0.0.2").status, 429);

  RawAnswer refused = Post("/app", Credentials(account_.Name(), kPassword));
  EXPECT_EQ(refused.status, 429) << refused.body;

  RawAnswer elsewhere = Post("/app", Credentials(account_.Name(), kPassword), "127.0.0.3");
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.body;
  EXPECT_EQ(codeOf(elsewhere), 209) << elsewhere.body;
  EXPECT_EQ(Post("/app", Credentials("plimo-other", "x"), "127.0.0.3").status, 401);
}

// Fresh addresses do not buy more guesses: after a hundred failures of one account, from
// eleven addresses (nine each, below the pair's limit) and a twelfth, the account is refused
// from any address for the rest of the window; another account is not.
TEST_F(EndpointsTest, GuessingIsLimitedPerAccountOverAllAddresses) {
  const UndelayedPamService undelayed;
  for (int a = 0; a < 11; ++a) FailTimes(kLimit - 1, fmt::format("127.0.1.{}", a + 1));
  FailTimes(1, "127.0.1.99");
  const size_t pamFailures = Count("error during PAM authentication");
  EXPECT_EQ(pamFailures, 100u);
  RawAnswer fresh = Post("/app", Credentials(account_.Name(), kPassword), "127.0.2.1");
  EXPECT_EQ(fresh.status, 429) << fresh.body;
  EXPECT_EQ(Count("error during PAM authentication"), pamFailures) << "PAM was asked again";
  EXPECT_EQ(Post("/app", Credentials("plimo-other", "x"), "127.0.2.1").status, 401);
}

// The limit is kept per account and client address: ten failures from one address refuse the
// account there only; its right password from another address gets its own answer.
TEST_F(EndpointsTest, ARefusedPairDoesNotRefuseTheAccountElsewhere) {
  FailTimes(kLimit, "127.0.0.1");
  RawAnswer there = Post("/app", Credentials(account_.Name(), kPassword), "127.0.0.1");
  EXPECT_EQ(there.status, 429) << there.body;

  RawAnswer elsewhere = Post("/app", Credentials(account_.Name(), kPassword), "127.0.0.2");
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.body;
  EXPECT_EQ(codeOf(elsewhere), 209)
      << "authenticated, and no application named: " << elsewhere.body;
}

}  // namespace
}  // namespace plimo::testing
