// The two endpoints through the running daemon against the host's real PAM stack.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/daemon.h"
#include "support/pam_account.h"
#include "support/temp_dir.h"

namespace plimo::testing {
namespace {

constexpr char kPassword[] = "Plimo-Endpoint-Secret-7731";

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

TEST_F(EndpointsTest, RightPasswordPassesAndTheHostIsPrepared) {
  HttpReply r = HttpRequest("POST", port_, "/auth", Body(kPassword));
  // Authentication passed: the answer is neither the 401 nor the PAM 500.
  EXPECT_NE(r.status, 401) << r.body;
  EXPECT_NE(r.status, 500) << r.body;
  bool auth_data = false, pam_error = false, camera = false;
  for (const auto& rec : daemon_->Records()) {
    const std::string msg = rec.value("message", "");
    if (msg == "Check data from body") {
      auth_data = true;
      EXPECT_FALSE(rec["auth data"].contains("password"));
      EXPECT_EQ(rec["auth data"]["username"], account_.Name());
    }
    pam_error = pam_error || msg == "error during PAM authentication";
    camera = camera || msg == "media pipe server startup file not found" ||
             msg == "create virt cam failed";
  }
  EXPECT_TRUE(auth_data);
  EXPECT_FALSE(pam_error);
  EXPECT_TRUE(camera || std::filesystem::exists("/opt/mediapipe-server/mediapipe_server"));
}

}  // namespace
}  // namespace plimo::testing
