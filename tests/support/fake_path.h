#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace plimo::testing {

/// A directory put in front of PATH for the life of the object, so that programs the code
/// under test looks up by name are the test's fakes.
class FakePath {
 public:
  FakePath();
  ~FakePath();
  FakePath(const FakePath&) = delete;
  FakePath& operator=(const FakePath&) = delete;

  /// Adds a shell script named `name` with this body (after "#!/bin/sh").
  void AddScript(const std::string& name, const std::string& body);
  /// Adds a program `name` that appends its name and arguments to `log`, then exits with
  /// `status`.
  void AddRecorder(const std::string& name, const std::filesystem::path& log, int status);
  /// Adds `name` as a link to an existing program.
  void AddLink(const std::string& name, const std::filesystem::path& program);

  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  TempDir dir_;
  std::string oldPath_;
  bool hadPath_ = false;
};

/// The lines recorders wrote to `log`; none when none ran.
std::vector<std::string> RecordedLines(const std::filesystem::path& log);

}  // namespace plimo::testing
