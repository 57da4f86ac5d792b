#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace plimo::testing {

/// Sends standard error, where the default logger writes its records, into memory for as long
/// as it lives. One at a time; it can be combined with StdoutCapture.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  /// Everything written so far.
  std::string Text() const;

  /// The JSON records written so far, in order; other lines are skipped.
  std::vector<nlohmann::json> Records() const;

 private:
  int saved_ = -1;
  int memfd_ = -1;
};

}  // namespace plimo::testing
