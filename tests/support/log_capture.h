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
/// standard error, where the default logger writes) into memory for as long as it lives. One
/// at a time per descriptor.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  /// Everything written so far.
  std::string Text() const;

  /// The JSON records written so far, in order; other lines are skipped.
  std::vector<nlohmann::json> Records() const;

  /// The first record with this message, waiting up to `timeout` for it to be written.
  std::optional<nlohmann::json> WaitFor(std::string_view message,
                                        std::chrono::milliseconds timeout) const;

 private:
  int fd_;
  int saved_ = -1;
  int memfd_ = -1;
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

/// The "message" member of each record ("" for a record without one).
std::vector<std::string> Messages(const std::vector<nlohmann::json>& records);

/// The first record with this message.
std::optional<nlohmann::json> FindRecord(const std::vector<nlohmann::json>& records,
                                         std::string_view message);

}  // namespace plimo::testing
