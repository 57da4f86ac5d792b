/*
 * Drives a launcher server through the two steps of a request: Admit sees only the header and may
 * refuse with a conflict, then Route picks the handler and lets it read the body. Whether a
 * request is refused depends on the connection status of the session in parts_, which the tests
 * set before each step. Log records are captured from stdout, so the tests also pin down which
 * step writes which record.
 */
#include "server/launcher_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "support/launch_parts.h"
#include "support/log_capture.h"

namespace plimo::server {
namespace {

using nlohmann::json;

const logger::Logger& kLog = logger::Get(true);

class LauncherServerTest : public ::testing::Test {
 protected:
  // The service is built over the same parts_ the fixture keeps, so a status set on
  // parts_->session in a test is what the launcher sees.
  void SetUp() override {
    parts_ = std::make_shared<testing::LaunchParts>();
    launcher_.emplace(testing::SharedService(parts_), parts_->listener, SystemCommands());
  }

  static RequestHeader Post(const char* target) {
    RequestHeader req;
    req.method(http::verb::post);
    req.target(target);
    return req;
  }

  // "level message" of each record, and the "conn status" member where there is one.
  static std::vector<std::string> Lines(const std::vector<json>& records) {
    std::vector<std::string> out;
    for (const json& r : records) {
      // A missing message counts as empty but its separating space stays. A debug record holding
      // only the status USER_CONNECTED therefore reads "debug  conn status=USER_CONNECTED", with
      // two spaces.
      std::string line = r.value("Level", "") + " " + r.value("message", "");
      if (r.contains("conn status")) line += " conn status=" + r["conn status"].get<std::string>();
      if (r.contains("error")) line += " error=" + r["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<testing::LaunchParts> parts_;
  std::optional<LauncherServer> launcher_;
};

// Hands the handler a body the server could not read.
class FailedBody : public BodyReader {
 public:
  std::expected<std::string, Error> Read() override {
    // Counting the calls lets a test tell a handler that tried the body from a request that never
    // reached one.
    ++reads;
    return std::unexpected(New("http: request body read timeout"));
  }
  int reads = 0;
};

TEST_F(LauncherServerTest, AdmitRefusesWhileAUserIsConnectedWithTheRecordsOfEachEndpoint) {
  const std::string received = "info session start request received";
  const std::string refused =
      "error attempting to create another session error=one session is already running, "
      "connection is not possible";
  // Only UserConnected conflicts, and only on the two known paths. /auth also records the status
  // unless it is None, /app does not record it, and an unknown path is let through without a
  // record even while a user is connected.
  struct Case {
    const char* target;
    models::Status status;
    bool conflict;
    std::vector<std::string> records;
  } cases[] = {
      {"/auth", models::Status::None, false, {received}},
      {"/auth", models::Status::UserDisconnected, false,
       {received, "debug  conn status=USER_DISCONNECTED"}},
      {"/auth", models::Status::UserConnected, true,
       {received, "debug  conn status=USER_CONNECTED", refused}},
      {"http://host:7778/auth?x=1", models::Status::UserConnected, true,
       {received, "debug  conn status=USER_CONNECTED", refused}},
      {"/app", models::Status::None, false, {received}},
      {"/app", models::Status::UserDisconnected, false, {received}},
      {"/app", models::Status::UserConnected, true, {received, refused}},
      {"/nothing", models::Status::UserConnected, false, {}},
  };
  for (const Case& c : cases) {
    parts_->session.setConnStatus(static_cast<models::Status>(static_cast<int32_t>(c.status)));
    testing::FdCapture out(STDOUT_FILENO);
    std::optional<Response> res = launcher_->Admit(Post(c.target));
    // The capture ends before the checks because gtest prints its failures to stdout too.
    out.Stop();
    const std::string what = c.target + std::string(" ") + std::to_string(static_cast<int>(c.status));
    EXPECT_EQ(Lines(out.Records()), c.records) << what;
    ASSERT_EQ(res.has_value(), c.conflict) << what;
    // An empty result means the request may go on, so there is no response to check.
    if (!res) continue;
    EXPECT_EQ(res->result(), http::status::conflict);
    EXPECT_EQ(res->body(),
              R"({"code":901,"message":"one session is already running, connection is not possible"})"
              "\n");
  }
}

TEST_F(LauncherServerTest, HandlersAfterAdmitStartAtTheBodyAndWriteNoAdmissionRecord) {
  parts_->session.setConnStatus(static_cast<models::Status>(static_cast<int32_t>(models::Status::UserDisconnected)));
  for (const char* target : {"/auth", "/app"}) {
    FailedBody body;
    testing::FdCapture out(STDOUT_FILENO);
    // Admit is not called here. The single record expected below shows that Route does not repeat
    // the "request received" or status records, which would otherwise appear twice for each
    // request.
    Outcome outcome = launcher_->Route(Post(target), body);
    out.Stop();
    EXPECT_EQ(body.reads, 1) << target;
    ASSERT_TRUE(std::holds_alternative<Reply>(outcome)) << "no follow-up for a failed body";
    const Reply& reply = std::get<Reply>(outcome);
    EXPECT_EQ(reply.delay, std::chrono::microseconds::zero());
    const Response& res = reply.response;
    EXPECT_EQ(res.result(), http::status::bad_request) << target;
    EXPECT_EQ(res.body(),
              R"({"code":901,"message":"failed to deserealize the request body: http: request body read timeout"})"
              "\n");
    EXPECT_EQ(Lines(out.Records()),
              std::vector<std::string>{"error failed to deserealize the request body "
                                       "error=http: request body read timeout"})
        << target;
  }
  // With GET on a known path the answer is 404 and the body stays unread: the route is settled
  // from the header alone.
  FailedBody body;
  RequestHeader get = Post("/auth");
  get.method(http::verb::get);
  Outcome notFound = launcher_->Route(get, body);
  ASSERT_TRUE(std::holds_alternative<Reply>(notFound));
  EXPECT_EQ(std::get<Reply>(notFound).response.result(), http::status::not_found);
  EXPECT_EQ(body.reads, 0);
}

}  // namespace
}  // namespace plimo::server
