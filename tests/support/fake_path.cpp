/*
 * Puts a temporary directory at the head of the process-wide PATH and fills it with scripts and
 * links. The destructor restores PATH before the directory member goes, so nested objects must end
 * in reverse order.
 */
#include "support/fake_path.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <sstream>

namespace plimo::testing {

FakePath::FakePath() {
  const char* old = ::getenv("PATH");
  hadPath_ = old != nullptr;
  if (hadPath_) oldPath_ = old;
  std::string path = dir_.Path().string();
  // With no old PATH the colon is left out, since an empty entry would mean the current directory.
  if (hadPath_) path += ":" + oldPath_;
  ::setenv("PATH", path.c_str(), 1);
}

FakePath::~FakePath() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakePath::AddScript(const std::string& name, const std::string& body) {
  std::filesystem::path file = dir_ / name;
  WriteFile(file, "#!/bin/sh\n" + body);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

void FakePath::AddLink(const std::string& name, const std::filesystem::path& program) {
  std::filesystem::create_symlink(program, dir_ / name);
}

void FakePath::AddRecorder(const std::string& name, const std::filesystem::path& log, int status) {
  // For name "foo" and status 3, running "foo -a b" appends "foo -a b" to the log and exits with
  // 3.
  AddScript(name, fmt::format("echo \"{} $*\" >> '{}'\nexit {}\n", name, log.string(), status));
}

std::vector<std::string> RecordedLines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace plimo::testing
