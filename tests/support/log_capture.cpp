/*
 * A capture points its descriptor at an in-memory file, keeps a duplicate of the original target
 * and joins one process-wide registry. The first capture also wraps GoogleTest's default printer,
 * so that its reports pass through Bypass, which gives the descriptors back, prints and redirects
 * them again. Text rereads the whole memory file, Records parses it line by line, and WaitFor
 * polls those records. The free functions pick messages and members out of them.
 */
#include "support/log_capture.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace plimo::testing {

// The active captures, and GoogleTest's printer wrapped so that its reports bypass them.
class CaptureRegistry {
 public:
  static CaptureRegistry& Get() {
    static CaptureRegistry* registry = new CaptureRegistry();  // used until the program ends
    return *registry;
  }

  void Add(FdCapture* capture) {
    std::call_once(installed_, [] { wrapPrinter(); });
    std::lock_guard lock(mutex_);
    active_.push_back(capture);
  }

  void Remove(FdCapture* capture) {
    std::lock_guard lock(mutex_);
    std::erase(active_, capture);
  }

  // Runs `report` with every captured descriptor pointing where it did before the capture.
  template <typename F>
  void Bypass(F report) {
    // Held through the report, so no capture can come or go between giving back and redirecting.
    // The mutex is not recursive: `report` must not start or stop a capture.
    std::lock_guard lock(mutex_);
    // Innermost first, in case one descriptor is captured twice.
    for (auto c = active_.rbegin(); c != active_.rend(); ++c) (*c)->release();
    report();
    // Flushed while the descriptors still point at their original targets; text left in a stdio
    // buffer would end up in the capture.
    std::fflush(nullptr);
    // Outermost first, the reverse of the release. With captures A then B on descriptor 1, B saved
    // A's memory file: releasing B then A ends at the original target, and redirecting A then B
    // ends in B's memory again.
    for (FdCapture* c : active_) c->redirect();
  }

 private:
  class PassThroughPrinter;
  static void wrapPrinter();

  std::once_flag installed_;
  std::mutex mutex_;
  std::vector<FdCapture*> active_;  // guarded by mutex_
};

// Forwards each event to the wrapped printer inside Bypass. Events with an empty default body in
// GoogleTest, such as OnTestDisabled, need a forward too, or the printer would silently miss them.
class CaptureRegistry::PassThroughPrinter : public ::testing::TestEventListener {
 public:
  explicit PassThroughPrinter(::testing::TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const ::testing::UnitTest& u) override {
    pass([&] { inner_->OnTestProgramStart(u); });
  }
  void OnTestIterationStart(const ::testing::UnitTest& u, int i) override {
    pass([&] { inner_->OnTestIterationStart(u, i); });
  }
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest& u) override {
    pass([&] { inner_->OnEnvironmentsSetUpStart(u); });
  }
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest& u) override {
    pass([&] { inner_->OnEnvironmentsSetUpEnd(u); });
  }
  void OnTestSuiteStart(const ::testing::TestSuite& s) override {
    pass([&] { inner_->OnTestSuiteStart(s); });
  }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseStart(const ::testing::TestCase& s) override {
    pass([&] { inner_->OnTestCaseStart(s); });
  }
#endif
  void OnTestStart(const ::testing::TestInfo& t) override {
    pass([&] { inner_->OnTestStart(t); });
  }
  void OnTestDisabled(const ::testing::TestInfo& t) override {
    pass([&] { inner_->OnTestDisabled(t); });
  }
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    pass([&] { inner_->OnTestPartResult(r); });
  }
  void OnTestEnd(const ::testing::TestInfo& t) override {
    pass([&] { inner_->OnTestEnd(t); });
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& s) override {
    pass([&] { inner_->OnTestSuiteEnd(s); });
  }
#ifndef GTEST_REMOVE_LEGACY_TEST_CASEAPI_
  void OnTestCaseEnd(const ::testing::TestCase& s) override {
    pass([&] { inner_->OnTestCaseEnd(s); });
  }
#endif
  void OnEnvironmentsTearDownStart(const ::testing::UnitTest& u) override {
    pass([&] { inner_->OnEnvironmentsTearDownStart(u); });
  }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest& u) override {
    pass([&] { inner_->OnEnvironmentsTearDownEnd(u); });
  }
  void OnTestIterationEnd(const ::testing::UnitTest& u, int i) override {
    pass([&] { inner_->OnTestIterationEnd(u, i); });
  }
  void OnTestProgramEnd(const ::testing::UnitTest& u) override {
    pass([&] { inner_->OnTestProgramEnd(u); });
  }

 private:
  template <typename F>
  static void pass(F report) {
    CaptureRegistry::Get().Bypass(report);
  }

  std::unique_ptr<::testing::TestEventListener> inner_;
};

void CaptureRegistry::wrapPrinter() {
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  ::testing::TestEventListener* printer = listeners.default_result_printer();
  if (printer == nullptr) return;
  // Release gives up ownership without deleting the printer, so the wrapper can own it.
  listeners.Release(printer);
  listeners.Append(new PassThroughPrinter(printer));
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(nullptr);
  memfd_ = ::memfd_create("fd-capture", MFD_CLOEXEC);
  // The duplicate is close-on-exec, so programs started during the capture do not inherit it. The
  // redirected descriptor, made by dup2, is inherited, so their output is captured too.
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (memfd_ < 0 || saved_ < 0 || ::dup2(memfd_, fd_) < 0) {
    if (saved_ >= 0) ::close(saved_);
    if (memfd_ >= 0) ::close(memfd_);
    throw std::runtime_error(fmt::format("cannot capture file descriptor {}", fd_));
  }
  active_ = true;
  CaptureRegistry::Get().Add(this);
}

FdCapture::~FdCapture() {
  Stop();
  ::close(memfd_);
}

void FdCapture::Stop() {
  if (!active_) return;
  // Leaves the registry first: this waits for a running report to finish, and no later report can
  // then redirect the descriptor after it was given back.
  CaptureRegistry::Get().Remove(this);
  release();
  active_ = false;
  ::close(saved_);
  saved_ = -1;
}

void FdCapture::release() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
}

void FdCapture::redirect() { ::dup2(memfd_, fd_); }

std::string FdCapture::Text() const {
  std::string text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // The captured descriptor shares its file offset with memfd_, so a plain read would move the
    // place of the next write; pread leaves it alone.
    ssize_t n = ::pread(memfd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::vector<nlohmann::json> FdCapture::Records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(Text());
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object. A
    // record still half written is skipped likewise and found by a later call.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

std::optional<nlohmann::json> FdCapture::WaitFor(std::string_view message,
                                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before testing the deadline, so a timeout of zero still checks once.
    if (auto record = FindRecord(Records(), message)) return record;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The record's message; "" when it has none or one that is not text.
std::string messageOf(const nlohmann::json& record) {
  if (!record.is_object()) return "";
  auto it = record.find("message");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::vector<std::string> Messages(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> messages;
  messages.reserve(records.size());
  for (const auto& r : records) messages.push_back(messageOf(r));
  return messages;
}

std::optional<nlohmann::json> FindRecord(const std::vector<nlohmann::json>& records,
                                         std::string_view message) {
  for (const auto& r : records) {
    // An empty `message` matches the first record without a text message.
    if (messageOf(r) == message) return r;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> Field(const nlohmann::json& record, std::string_view name) {
  if (record.is_object()) {
    auto it = record.find(name);
    // A member holding null counts as present: it comes back as a JSON null, not as nothing.
    if (it != record.end()) return *it;
  }
  ADD_FAILURE() << "no member \"" << name << "\" in the record " << record.dump();
  return std::nullopt;
}

std::string TextField(const nlohmann::json& record, std::string_view name) {
  std::optional<nlohmann::json> value = Field(record, name);
  // Field has already reported the failure.
  if (!value) return "";
  if (!value->is_string()) {
    ADD_FAILURE() << "member \"" << name << "\" is not text in the record " << record.dump();
    return "";
  }
  return value->get<std::string>();
}

}  // namespace plimo::testing
