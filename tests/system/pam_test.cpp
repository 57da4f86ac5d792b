// pamAuth against the host's real PAM stack (pam_unix through common-auth) with a local test
// account. Runs as root: it creates the account and, when missing, /etc/pam.d/plimo-service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "server/pam.h"
#include "support/pam_account.h"

namespace plimo::testing {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "Plimo-t3st-pw";

struct ProbeResult {
  std::string error;
  bool wrongCreds = false;
  std::chrono::microseconds failDelay{-1};  // what pamAuth left for the caller to wait
  std::vector<json> records;
  std::string out;  // everything the child wrote
};

// Runs pamAuth in a child with our own environment; the password goes on its standard input.
ProbeResult probe(const std::string& user, const std::string& password) {
  ProbeResult res;
  auto r = RunCommand(
      {.argv = {std::string(PLIMO_FIXTURE_DIR) + "/pam_probe", user}, .input = password});
  if (!r) {
    ADD_FAILURE() << "pam_probe: " << r.error().Text();
    return res;
  }
  res.out = r->out + r->err;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) res.records.push_back(std::move(j));
  }
  if (res.records.empty() || !res.records.back().contains("probe_error")) {
    ADD_FAILURE() << "no result from pam_probe:\n" << res.out;
    return res;
  }
  res.error = res.records.back()["probe_error"];
  res.wrongCreds = res.records.back()["wrong_creds"];
  res.failDelay = std::chrono::microseconds(res.records.back().value("fail_delay_us", -1));
  res.records.pop_back();
  return res;
}

bool hasMessage(const std::vector<json>& records, const std::string& msg) {
  for (const json& r : records) {
    if (r.value("message", "") == msg) return true;
  }
  return false;
}

// One record of /var/log/faillog, indexed by uid, as the shadow tools lay it out.
struct FaillogRecord {
  int16_t failCnt;
  int16_t failMax;
  char failLine[12];
  int64_t failTime;
  int64_t failLocktime;
};
static_assert(sizeof(FaillogRecord) == 32);

// Pretends the user has failed to log in `count` times.
void setFailCount(const std::string& user, int16_t count) {
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  UniqueFd fd(::open("/var/log/faillog", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid()) << "open /var/log/faillog";
  FaillogRecord rec{.failCnt = count};
  ASSERT_EQ(::pwrite(fd.Get(), &rec, sizeof rec, off_t{pw->pw_uid} * off_t{sizeof rec}),
            ssize_t{sizeof rec});
}

// The user's failure count as faillog reports it; -1 when it cannot tell.
int failCount(const std::string& user) {
  auto r = RunCommand({.argv = {"faillog", "-u", user}});
  if (!r) return -1;
  std::istringstream in(r->out);
  for (std::string name, line; std::getline(in, line);) {
    std::istringstream fields(line);
    int count = -1;
    if (fields >> name >> count && name == user) return count;
  }
  return -1;
}

class PamSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PLIMO_SKIP_UNLESS_ROOT();
    Error err = service_.Ensure();
    ASSERT_FALSE(err) << err.Text();
    err = account_.Create(kPassword);
    ASSERT_FALSE(err) << err.Text();
  }

  PamServiceFile service_;
  TestAccount account_;
};

TEST_F(PamSystemTest, HostStackDecides) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string error;  // exact, unless empty and wrongCreds (any failure text)
    bool wrongCreds;
    bool faillogFails;
    bool faillogSkipped;  // no such account: faillog is not run
  } cases[] = {
      {"right password", account_.Name(), kPassword, "", false, false, false},
      {"wrong password", account_.Name(), "not-the-Pa55word",
       "wrong credentials: Authentication failure", true, false, false},
      {"empty password", account_.Name(), "", "", true, false, false},
      {"unknown user", "plimo-nosuchuser", kPassword, "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult r = probe(c.user, c.password);

    EXPECT_EQ(r.wrongCreds, c.wrongCreds) << r.out;
    if (!c.wrongCreds || !c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << r.out;
    }
    if (c.wrongCreds) {
      EXPECT_TRUE(r.error.starts_with("wrong credentials: ")) << r.error;
      EXPECT_TRUE(hasMessage(r.records, "pam_authenticate failed")) << r.out;
      // pam_unix asks for 2 s, which libpam varies by up to half either way; the caller waits
      // it, not pamAuth.
      EXPECT_GE(r.failDelay, std::chrono::seconds(1)) << r.out;
      EXPECT_LE(r.failDelay, std::chrono::seconds(3)) << r.out;
    } else {
      EXPECT_EQ(r.failDelay, std::chrono::microseconds::zero()) << r.out;
    }
    // The reset runs before every attempt; its failure is only logged.
    EXPECT_EQ(hasMessage(r.records, "clearFaillog failed"), c.faillogFails) << r.out;
    EXPECT_EQ(hasMessage(r.records, "clearFaillog skipped: no such user"), c.faillogSkipped)
        << r.out;
    if (!c.password.empty()) {
      EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
  }
}

// The right password of an account that the host has closed starts nothing: the account
// stack shipped in the service file refuses it, as wrong credentials with PAM's reason.
TEST_F(PamSystemTest, ClosedAccountsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> close;  // chage's arguments before the account name
    std::string error;
  } cases[] = {
      // Debian's common-account ends in pam_deny; pam_unix's text tells why.
      {"expired",
       {"-E", "0"},
       "wrong credentials: Authentication failure: Your account has expired; please contact "
       "your system administrator."},
      {"password must be changed first",
       {"-d", "0"},
       std::string("wrong credentials: ") + server::kPasswordChangeRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"chage"};
    argv.insert(argv.end(), c.close.begin(), c.close.end());
    argv.push_back(account_.Name());
    ASSERT_TRUE(RunCommand({.argv = argv}));
    ProbeResult r = probe(account_.Name(), kPassword);
    EXPECT_TRUE(r.wrongCreds) << r.out;
    EXPECT_EQ(r.error, c.error) << r.out;
    EXPECT_TRUE(hasMessage(r.records, "pam_acct_mgmt failed")) << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    // Open again for the next case.
    ASSERT_TRUE(RunCommand({.argv = {"chage", "-E", "-1", "-d", "-1", account_.Name()}}));
    EXPECT_EQ(probe(account_.Name(), kPassword).error, "") << c.name;
  }
}

TEST_F(PamSystemTest, FailureCounterIsResetBeforeEachAttempt) {
  for (const char* password : {kPassword, "not-the-Pa55word"}) {
    setFailCount(account_.Name(), 3);
    ASSERT_EQ(failCount(account_.Name()), 3);
    probe(account_.Name(), password);
    EXPECT_EQ(failCount(account_.Name()), 0);
  }
}

// faillog reads a name it cannot find as a range of uids; a request must not reset anyone.
TEST_F(PamSystemTest, RangeNamesResetNoCounter) {
  const passwd* pw = ::getpwnam(account_.Name().c_str());
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(pw->pw_uid);
  const std::string both = uid + "-" + uid;
  for (const std::string& name : {std::string("0-"), "-" + uid, both, uid}) {
    SCOPED_TRACE(name);
    setFailCount(account_.Name(), 3);
    ProbeResult r = probe(name, kPassword);
    EXPECT_TRUE(r.wrongCreds) << r.out;
    EXPECT_EQ(failCount(account_.Name()), 3);
  }
}

}  // namespace
}  // namespace plimo::testing
