/*
 * Gives tests a scratch directory that lasts as long as its TempDir object, and small helpers that
 * fill and read files in it.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plimo::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/plimo-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so `pattern` then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void MakeEntryKinds(const TempDir& dir) {
  WriteFile(dir / "file", "x");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  // A link's target is stored unchecked, so it can name itself.
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace plimo::testing
