#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plimo::testing {

/// Sends standard output, where the service logger writes its records, into memory for as
/// long as it lives. One at a time.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  /// Everything written so far.
  std::string Text() const;

  /// The JSON records written so far, in order; other lines are skipped.
  std::vector<nlohmann::json> Records() const;

  /// The first record with this message, waiting up to `timeout` for it to be written.
  std::optional<nlohmann::json> WaitFor(std::string_view message,
                                        std::chrono::milliseconds timeout) const;

 private:
  int saved_ = -1;
  int memfd_ = -1;
};

/// The "message" member of each record ("" for a record without one).
std::vector<std::string> Messages(const std::vector<nlohmann::json>& records);

/// The first record with this message.
std::optional<nlohmann::json> FindRecord(const std::vector<nlohmann::json>& records,
                                         std::string_view message);

}  // namespace plimo::testing
