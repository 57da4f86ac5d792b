#pragma once

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::testing {

/// Sends a file descriptor (standard output, where the service logger writes its records, or
/// standard error, where the default logger writes) into memory until Stop or destruction. One
/// at a time per descriptor.
///
/// GoogleTest's own output is never captured: while a capture is active, the descriptors are
/// given back around each of its reports, so a failure's text reaches the terminal even when
/// the failing assertion runs inside the capture's scope.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  /// Gives the descriptor back now; what was captured stays readable. Safe to call twice.
  void Stop();

  /// Everything written so far.
  std::string Text() const;

  /// The JSON records written so far, in order; other lines are skipped.
  std::vector<nlohmann::json> Records() const;

  /// The first record with this message, waiting up to `timeout` for it to be written.
  std::optional<nlohmann::json> WaitFor(std::string_view message,
                                        std::chrono::milliseconds timeout) const;

 private:
  friend class CaptureRegistry;
  void release();   // points the descriptor back at its original target
  void redirect();  // and into memory again

  int fd_;
  int saved_ = -1;
  int memfd_ = -1;
  bool active_ = false;
};

/// Captures standard output.
class StdoutCapture : public FdCapture {
 public:
  StdoutCapture() : FdCapture(STDOUT_FILENO) {}
};

/// Captures standard error.
class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};

/// The "message" member of each record ("" for a record without a text one).
std::vector<std::string> Messages(const std::vector<nlohmann::json>& records);

/// The first record with this message.
std::optional<nlohmann::json> FindRecord(const std::vector<nlohmann::json>& records,
                                         std::string_view message);

/// The member `name` of a record. A missing member is a test failure that shows the record,
/// and gives nothing, where reading it directly would throw or abort the test program.
std::optional<nlohmann::json> Field(const nlohmann::json& record, std::string_view name);

/// The text member `name` of a record; "" and a test failure that shows the record when it is
/// missing or not text.
std::string TextField(const nlohmann::json& record, std::string_view name);

}  // namespace plimo::testing
