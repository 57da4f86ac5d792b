// pamAuth against the host's real PAM stack (pam_unix through common-auth) with a local test
// account. Runs as root: it creates the account and, when missing, /etc/pam.d/plimo-service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/process.h"
#include "runtime/unique_fd.h"
#include "support/pam_account.h"

namespace plimo::testing {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "Plimo-t3st-pw";

struct ProbeResult {
  std::string error;
  bool wrong_creds = false;
  std::vector<json> records;
  std::string out;  // everything the child wrote
};

// Runs pamAuth in a child with our own environment; the password goes on its standard input.
ProbeResult Probe(const std::string& user, const std::string& password) {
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
  res.wrong_creds = res.records.back()["wrong_creds"];
  res.records.pop_back();
  return res;
}

bool HasMessage(const std::vector<json>& records, const std::string& msg) {
  for (const json& r : records) {
    if (r.value("message", "") == msg) return true;
  }
  return false;
}

// One record of /var/log/faillog, indexed by uid, as the shadow tools lay it out.
struct FaillogRecord {
  int16_t fail_cnt;
  int16_t fail_max;
  char fail_line[12];
  int64_t fail_time;
  int64_t fail_locktime;
};
static_assert(sizeof(FaillogRecord) == 32);

// Pretends the user has failed to log in `count` times.
void SetFailCount(const std::string& user, int16_t count) {
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  UniqueFd fd(::open("/var/log/faillog", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid()) << "open /var/log/faillog";
  FaillogRecord rec{.fail_cnt = count};
  ASSERT_EQ(::pwrite(fd.Get(), &rec, sizeof rec, off_t{pw->pw_uid} * off_t{sizeof rec}),
            ssize_t{sizeof rec});
}

// The user's failure count as faillog reports it; -1 when it cannot tell.
int FailCount(const std::string& user) {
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
    std::string error;  // exact, unless empty and wrong_creds (any failure text)
    bool wrong_creds;
    bool faillog_fails;
    bool faillog_skipped;  // no such account: faillog is not run
  } cases[] = {
      {"right password", account_.Name(), kPassword, "", false, false, false},
      {"wrong password", account_.Name(), "not-the-Pa55word",
       "wrong credentials: Authentication failure", true, false, false},
      {"empty password", account_.Name(), "", "", true, false, false},
      {"unknown user", "plimo-nosuchuser", kPassword, "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult r = Probe(c.user, c.password);

    EXPECT_EQ(r.wrong_creds, c.wrong_creds) << r.out;
    if (!c.wrong_creds || !c.error.empty()) {
      EXPECT_EQ(r.error, c.error) << r.out;
    }
    if (c.wrong_creds) {
      EXPECT_TRUE(r.error.starts_with("wrong credentials: ")) << r.error;
      EXPECT_TRUE(HasMessage(r.records, "pam_authenticate failed")) << r.out;
    }
    // The reset runs before every attempt; its failure is only logged.
    EXPECT_EQ(HasMessage(r.records, "clearFaillog failed"), c.faillog_fails) << r.out;
    EXPECT_EQ(HasMessage(r.records, "clearFaillog skipped: no such user"), c.faillog_skipped)
        << r.out;
    if (!c.password.empty()) {
      EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
  }
}

TEST_F(PamSystemTest, FailureCounterIsResetBeforeEachAttempt) {
  for (const char* password : {kPassword, "not-the-Pa55word"}) {
    SetFailCount(account_.Name(), 3);
    ASSERT_EQ(FailCount(account_.Name()), 3);
    Probe(account_.Name(), password);
    EXPECT_EQ(FailCount(account_.Name()), 0);
  }
}

// faillog reads a name it cannot find as a range of uids; a request must not reset anyone.
TEST_F(PamSystemTest, RangeNamesResetNoCounter) {
  const passwd* pw = ::getpwnam(account_.Name().c_str());
  ASSERT_NE(pw, nullptr);
  const std::string uid = std::to_string(pw->pw_uid);
  for (const std::string& name : {std::string("0-"), "-" + uid, uid + "-" + uid, uid}) {
    SCOPED_TRACE(name);
    SetFailCount(account_.Name(), 3);
    ProbeResult r = Probe(name, kPassword);
    EXPECT_TRUE(r.wrong_creds) << r.out;
    EXPECT_EQ(FailCount(account_.Name()), 3);
  }
}

}  // namespace
}  // namespace plimo::testing
