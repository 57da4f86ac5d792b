#pragma once

#include <filesystem>
#include <string>

namespace plimo::testing {

/// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Fills `dir` with one entry of each kind the existence checks tell apart: "file" (a regular
/// file), "link" (to it), "dangling" (a link to nothing) and "loop" (a link to itself).
void MakeEntryKinds(const TempDir& dir);

/// Writes text to a file, replacing it.
void WriteFile(const std::filesystem::path& path, const std::string& text);

/// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace plimo::testing
