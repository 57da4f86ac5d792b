#include "server/pam.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "server/pam_conversation.h"
#include "support/temp_dir.h"

namespace plimo::server {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "s3cr3t-Pa55";

// Parses JSON lines, ignoring anything else a child printed.
std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// A logger writing into memory the test reads back.
class MemLogger {
 public:
  MemLogger()
      : fd_(::memfd_create("log", MFD_CLOEXEC)), log_(fd_.Get(), logger::Level::Debug, false) {}
  const logger::Logger& Log() const { return log_; }
  std::vector<json> Records() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_.Get(), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return jsonLines(out);
  }

 private:
  UniqueFd fd_;
  logger::Logger log_;
};

struct Msg {
  int style;
  const char* text;
};

struct ConvCase {
  const char* name;
  std::vector<Msg> msgs;
  int status;
  std::vector<std::string> replies;  // on success
  std::string failure;               // on failure
  std::vector<json> records;         // level and members, without "time"
};

// Calls the conversation as libpam does and frees what it returns as libpam would.
TEST(PamConversationTest, AnswersEachMessageKind) {
  const ConvCase cases[] = {
      {.name = "prompts, error and info in one call",
       .msgs = {{PAM_PROMPT_ECHO_OFF, "Password: "},
                {PAM_PROMPT_ECHO_OFF, "Password again: "},
                {PAM_ERROR_MSG, "bad thing"},
                {PAM_TEXT_INFO, "good thing"}},
       .status = PAM_SUCCESS,
       .replies = {kPassword, kPassword, "", ""},
       .records = {{{"level", "error"}, {"pam err", "bad thing"}},
                   {{"level", "debug"}, {"pam info", "good thing"}}}},
      {.name = "visible prompt after a reply",
       .msgs = {{PAM_PROMPT_ECHO_OFF, "Password: "},
                {PAM_TEXT_INFO, "hello"},
                {PAM_PROMPT_ECHO_ON, "Login: "},
                {PAM_TEXT_INFO, "never seen"}},
       .status = PAM_CONV_ERR,
       .failure = "unknown PAM message style: 2",
       .records = {{{"level", "debug"}, {"pam info", "hello"}}}},
      {.name = "binary prompt",
       .msgs = {{PAM_BINARY_PROMPT, "\x01"}},
       .status = PAM_CONV_ERR,
       .failure = "unknown PAM message style: 7"},
  };
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemLogger mem;
    std::string password = kPassword;
    PamConversation st{.password = &password, .log = &mem.Log()};
    std::vector<pam_message> msgs;
    msgs.reserve(c.msgs.size());
    for (const Msg& m : c.msgs) msgs.push_back({m.style, m.text});
    std::vector<const pam_message*> ptrs;
    ptrs.reserve(msgs.size());
    for (const pam_message& m : msgs) ptrs.push_back(&m);
    pam_response* resp = reinterpret_cast<pam_response*>(0x1);  // must be overwritten

    int status = pamConversation(static_cast<int>(ptrs.size()), ptrs.data(), &resp, &st);

    ASSERT_EQ(status, c.status);
    if (status == PAM_SUCCESS) {
      ASSERT_NE(resp, nullptr);
      for (size_t i = 0; i < c.replies.size(); ++i) {
        ASSERT_NE(resp[i].resp, nullptr) << i;
        EXPECT_EQ(resp[i].resp, c.replies[i]) << i;
        EXPECT_EQ(resp[i].resp_retcode, 0) << i;
        std::free(resp[i].resp);
      }
      std::free(resp);
      EXPECT_FALSE(st.failure);
    } else {
      EXPECT_EQ(resp, nullptr);
      EXPECT_EQ(st.failure.Text(), c.failure);
    }
    std::vector<json> got = mem.Records();
    ASSERT_EQ(got.size(), c.records.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_FALSE(got[i].contains("message")) << got[i];
      // Member names turn capital once the service logger exists in this process.
      json level = got[i].contains("Level") ? got[i]["Level"] : got[i]["level"];
      for (const char* key : {"Level", "level", "Time", "time"}) got[i].erase(key);
      got[i]["level"] = level;
      EXPECT_EQ(got[i], c.records[i]);
    }
    EXPECT_EQ(password, kPassword);  // the conversation reads it, never consumes it
  }
}

// The cases below run pamAuth in a child under pam_wrapper, which reads service files from a
// directory of ours instead of /etc/pam.d; the child's PATH holds a fake sudo that notes its
// arguments, so the faillog reset is seen without touching the host. pam_matrix knows the
// users of its own password file; the reset also needs a host account, so the user the tests
// run as plays the known user.
constexpr const char* kPamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
constexpr const char* kModules = "/usr/lib/x86_64-linux-gnu/pam_wrapper";
constexpr const char* kHostModules = "/usr/lib/x86_64-linux-gnu/security";

enum class Sudo { Succeeds, Fails, Missing };

// The login name of the account this test runs as.
std::string hostUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A name no host account has.
constexpr const char* kNoSuchUser = "plimo-nosuchuser";

struct ProbeResult {
  std::string error;
  bool wrongCreds = false;
  bool passwordWiped = false;
  std::vector<json> records;
  std::string out;  // everything the child wrote
  std::string sudoCalls;
};

class PamWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kPamWrapper)) GTEST_SKIP() << "pam_wrapper is not installed";
    ASSERT_FALSE(user_.empty()) << "no account entry for uid " << ::geteuid();
    ASSERT_EQ(::getpwnam(kNoSuchUser), nullptr) << kNoSuchUser << " is an account here";
    std::filesystem::create_directories(dir_ / "services");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "empty");
    testing::WriteFile(dir_ / "passdb", user_ + ":" + kPassword + ":plimo-service\n");
    testing::WriteFile(dir_ / "bin/sudo", "#!/bin/sh\necho \"$@\" >> " +
                                              (dir_ / "sudo.log").string() +
                                              "\nexit ${FAKE_SUDO_EXIT:-0}\n");
    ::chmod((dir_ / "bin/sudo").c_str(), 0755);
  }

  // The service file, one auth module line per entry: "<module> <options>"; then the account
  // stack, the host's module `account` (pam_permit.so lets every account in).
  void Service(const std::vector<std::string>& lines,
               const std::string& account = "pam_permit.so") {
    std::string text;
    for (const std::string& l : lines)
      text += "auth required " + std::string(kModules) + "/" + l + "\n";
    text += "account required " + std::string(kHostModules) + "/" + account + "\n";
    testing::WriteFile(dir_ / "services/plimo-service", text);
  }
  std::string Passdb() const { return "passdb=" + (dir_ / "passdb").string(); }

  ProbeResult Probe(const std::string& user, const std::string& password,
                    Sudo sudo = Sudo::Succeeds) {
    std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + kPamWrapper,
        "PAM_WRAPPER=1",
        // pam_wrapper opens libpam with RTLD_DEEPBIND, which the sanitizers' runtimes refuse;
        // this library's switch for that has the uid_wrapper's name.
        "UID_WRAPPER_DISABLE_DEEPBIND=1",
        "PAM_WRAPPER_SERVICE_DIR=" + (dir_ / "services").string(),
        "PATH=" + (dir_ / (sudo == Sudo::Missing ? "empty" : "bin")).string(),
        std::string("FAKE_SUDO_EXIT=") + (sudo == Sudo::Fails ? "1" : "0"),
    };
    env.insert(env.end(), probeEnv_.begin(), probeEnv_.end());
    // libpam loses the handler table it began when pam_start finds no service file.
    if (!std::filesystem::exists(dir_ / "services/plimo-service"))
      env.emplace_back("LSAN_OPTIONS=detect_leaks=0");
    auto r = RunCommand({.argv = {std::string(PLIMO_FIXTURE_DIR) + "/pam_probe", user},
                         .env = env,
                         .input = password});
    ProbeResult res;
    if (!r) {
      ADD_FAILURE() << "pam_probe: " << r.error().Text();
      return res;
    }
    res.out = r->out + r->err;
    res.records = jsonLines(r->out);
    if (res.records.empty() || !res.records.back().contains("probe_error")) {
      ADD_FAILURE() << "no result from pam_probe:\n" << res.out;
      return res;
    }
    res.error = res.records.back()["probe_error"];
    res.wrongCreds = res.records.back()["wrong_creds"];
    res.passwordWiped = res.records.back()["password_wiped"];
    res.records.pop_back();
    res.sudoCalls = testing::ReadFile(dir_ / "sudo.log");
    return res;
  }

  static std::vector<json> withMessage(const std::vector<json>& records, const std::string& msg) {
    std::vector<json> out;
    for (const json& r : records) {
      if (r.value("message", "") == msg) out.push_back(r);
    }
    return out;
  }
  static std::vector<json> withMember(const std::vector<json>& records, const std::string& key) {
    std::vector<json> out;
    for (const json& r : records) {
      if (r.contains(key)) out.push_back(r);
    }
    return out;
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.Path();
  const std::string user_ = hostUser();
  std::vector<std::string> probeEnv_;  // added to the probe's environment
};

TEST_F(PamWrapperTest, AuthenticateOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> service;  // module lines; passdb is appended to pam_matrix lines
    std::string user;
    const char* password;
    std::string error;  // exact text, or the prefix when prefixOnly
    bool prefixOnly;
    bool wrongCreds;
    const char* errorMessage;  // the record that carries the error, if any
  } cases[] = {
      {"right password", {"pam_matrix.so"}, user_, kPassword, "", false, false, nullptr},
      {"wrong password",
       {"pam_matrix.so"},
       user_,
       "wr0ng-Pa55",
       "wrong credentials: Authentication failure",
       false,
       true,
       "pam_authenticate failed"},
      {"unknown user",
       {"pam_matrix.so"},
       kNoSuchUser,
       kPassword,
       "wrong credentials: Authentication failure",
       false,
       true,
       "pam_authenticate failed"},
      // pam_matrix's "echo" option asks for the password with a visible prompt.
      {"visible prompt",
       {"pam_matrix.so echo"},
       user_,
       kPassword,
       "wrong credentials: ",
       true,
       true,
       "pam_authenticate failed"},
      // With no service file and no "other" to fall back on, pam_start itself fails.
      {"no service file",
       {},
       user_,
       kPassword,
       "error during PAM authentication::Critical error - immediate abort",
       false,
       false,
       "run pam startFunc failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "sudo.log");
    std::filesystem::remove(dir_ / "services/plimo-service");
    if (!c.service.empty()) {
      std::vector<std::string> lines;
      lines.reserve(c.service.size());
      for (const std::string& l : c.service) lines.push_back(l + " " + Passdb());
      Service(lines);
    }

    ProbeResult r = Probe(c.user, c.password);

    if (c.prefixOnly) {
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(r.wrongCreds, c.wrongCreds);
    std::vector<json> failed = withMessage(r.records, "pam_authenticate failed");
    std::vector<json> startFailed = withMessage(r.records, "run pam startFunc failed");
    if (c.errorMessage == nullptr) {
      EXPECT_TRUE(failed.empty() && startFailed.empty()) << r.out;
    } else {
      std::vector<json> rec = withMessage(r.records, c.errorMessage);
      ASSERT_EQ(rec.size(), 1u) << r.out;
      EXPECT_EQ(rec[0]["Level"], "error");
      EXPECT_EQ(rec[0]["error"], r.error);
    }
    // One reset per attempt on an existing account, whatever the outcome.
    EXPECT_EQ(r.sudoCalls, c.user == kNoSuchUser ? "" : "faillog -r -u " + c.user + "\n");
    EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;
  }
}

// The right password of an account that the account stack refuses starts nothing: the answer
// is that of wrong credentials, with PAM's reason.
TEST_F(PamWrapperTest, AccountStackRefusalIsWrongCredentials) {
  Service({"pam_matrix.so " + Passdb()}, "pam_deny.so");
  ProbeResult r = Probe(user_, kPassword);
  EXPECT_TRUE(r.wrongCreds) << r.out;
  EXPECT_EQ(r.error, "wrong credentials: Authentication failure");
  std::vector<json> rec = withMessage(r.records, "pam_acct_mgmt failed");
  ASSERT_EQ(rec.size(), 1u) << r.out;
  EXPECT_EQ(rec[0]["error"], r.error);
  EXPECT_TRUE(withMessage(r.records, "pam_authenticate failed").empty());
  EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
}

TEST_F(PamWrapperTest, ModuleMessagesAreLoggedAndAuthenticationGoesOn) {
  // pam_chatty never frees the replies it asks for; LeakSanitizer would blame the probe.
  probeEnv_ = {"LSAN_OPTIONS=detect_leaks=0"};
  Service({"pam_chatty.so info error", "pam_matrix.so " + Passdb()});
  ProbeResult r = Probe(user_, kPassword);

  EXPECT_EQ(r.error, "");
  std::vector<json> info = withMember(r.records, "pam info");
  std::vector<json> err = withMember(r.records, "pam err");
  ASSERT_FALSE(info.empty()) << r.out;
  ASSERT_FALSE(err.empty()) << r.out;
  for (const json& rec : info) {
    EXPECT_EQ(rec["Level"], "debug");
    EXPECT_EQ(rec["pam info"], "Authentication succeeded");
    EXPECT_FALSE(rec.contains("message"));
  }
  for (const json& rec : err) {
    EXPECT_EQ(rec["Level"], "error");
    EXPECT_EQ(rec["pam err"], "Authentication generated an error");
    EXPECT_FALSE(rec.contains("message"));
  }
  EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
}

TEST_F(PamWrapperTest, FaillogFailureIsOnlyLogged) {
  Service({"pam_matrix.so " + Passdb()});
  struct Case {
    Sudo sudo;
    std::string error;
  } cases[] = {
      {Sudo::Fails, "exit status 1"},
      {Sudo::Missing, "exec: \"sudo\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // PAM alone decides, right or wrong.
    for (bool right : {true, false}) {
      ProbeResult r = Probe(user_, right ? kPassword : "wr0ng-Pa55", c.sudo);
      EXPECT_EQ(r.wrongCreds, !right);
      std::vector<json> rec = withMessage(r.records, "clearFaillog failed");
      ASSERT_EQ(rec.size(), 1u) << r.out;
      EXPECT_EQ(rec[0]["Level"], "debug");
      EXPECT_EQ(rec[0]["error"], c.error);
    }
  }
}

TEST_F(PamWrapperTest, FaillogSuccessLeavesNoRecord) {
  Service({"pam_matrix.so " + Passdb()});
  ProbeResult r = Probe(user_, kPassword);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(withMessage(r.records, "clearFaillog failed").empty()) << r.out;
  EXPECT_TRUE(r.records.empty()) << r.out;
}

// faillog reads a name it cannot find as a range of uids: "0-" would reset every account.
TEST_F(PamWrapperTest, FaillogRunsOnlyForAnExistingAccount) {
  Service({"pam_matrix.so " + Passdb()});
  for (const char* name : {"0-", "-1", "1000-2000", "0", kNoSuchUser}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ / "sudo.log");
    ProbeResult r = Probe(name, kPassword);

    EXPECT_EQ(r.sudoCalls, "");
    std::vector<json> skipped = withMessage(r.records, "clearFaillog skipped: no such user");
    std::vector<json> dash =
        withMessage(r.records, "clearFaillog skipped: user name begins with '-'");
    ASSERT_EQ(skipped.size() + dash.size(), 1u) << r.out;
    EXPECT_EQ((skipped.empty() ? dash : skipped)[0]["Level"], "debug");
    EXPECT_TRUE(withMessage(r.records, "clearFaillog failed").empty()) << r.out;
    // PAM still decides: none of these is in pam_matrix's password file.
    EXPECT_TRUE(r.wrongCreds) << r.out;
  }

  std::filesystem::remove(dir_ / "sudo.log");
  ProbeResult r = Probe(user_, kPassword);
  EXPECT_EQ(r.sudoCalls, "faillog -r -u " + user_ + "\n");
  EXPECT_EQ(r.error, "");
}

// The caller's own buffer is wiped on every way out: a short password lives inside the string
// object itself, where a move would leave its bytes behind.
TEST_F(PamWrapperTest, PasswordBufferIsWipedInPlace) {
  const std::string shortPassword = "s3cr3t";  // fits the string object's own storage
  const std::string longPassword = "a-long-passphrase-that-needs-heap-storage-0123456789";
  struct Case {
    const char* name;
    bool service;
    bool right;
  } cases[] = {
      {"right password", true, true},
      {"wrong password", true, false},
      {"transaction does not start", false, true},
  };
  for (const std::string& password : {shortPassword, longPassword}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(password.size()) + " bytes");
      testing::WriteFile(dir_ / "passdb", user_ + ":" + password + ":plimo-service\n");
      std::filesystem::remove(dir_ / "services/plimo-service");
      if (c.service) Service({"pam_matrix.so " + Passdb()});

      ProbeResult r = Probe(user_, c.right ? password : password + "-wrong");

      EXPECT_EQ(r.error.empty(), c.service && c.right) << r.error;
      EXPECT_TRUE(r.passwordWiped) << r.out;
    }
  }
}

}  // namespace
}  // namespace plimo::server
