// pamAuth against the host's real PAM stack (pam_unix through common-auth) with a local test
// account. Runs as root: it creates the account and, when missing, /etc/pam.d/plimo-service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/process.h"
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
  } cases[] = {
      {"right password", account_.Name(), kPassword, "", false},
      {"wrong password", account_.Name(), "not-the-Pa55word",
       "wrong credentials: Authentication failure", true},
      {"empty password", account_.Name(), "", "", true},
      {"unknown user", "plimo-nosuchuser", kPassword, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeResult r = Probe(c.user, c.password);

    EXPECT_EQ(r.wrong_creds, c.wrong_creds) << r.out;
    if (!c.wrong_creds || !c.error.empty()) EXPECT_EQ(r.error, c.error) << r.out;
    if (c.wrong_creds) {
      EXPECT_TRUE(r.error.starts_with("wrong credentials: ")) << r.error;
      EXPECT_TRUE(HasMessage(r.records, "pam_authenticate failed")) << r.out;
    }
    // The reset ran and succeeded before the attempt.
    EXPECT_FALSE(HasMessage(r.records, "clearFaillog failed")) << r.out;
    if (!c.password.empty()) {
      EXPECT_EQ(r.out.find(c.password), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace plimo::testing
