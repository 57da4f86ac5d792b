/*
 * Provides a user's runtime folder to a test and on destruction deletes only the levels that were
 * missing before.
 */
#include "support/runtime_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plimo::testing {

namespace fs = std::filesystem;

RuntimeDir::RuntimeDir(uid_t uid) : path_(fmt::format("/run/user/{}", uid)) {
  std::error_code ec;
  // Both checks must come before create_directories, which makes the two levels at once.
  madeParent_ = !fs::exists(path_.parent_path());
  made_ = !fs::exists(path_);
  fs::create_directories(path_, ec);
  ok_ = !ec && ::chown(path_.c_str(), uid, uid) == 0 && ::chmod(path_.c_str(), 0700) == 0;
}

RuntimeDir::~RuntimeDir() {
  std::error_code ec;
  if (made_) fs::remove_all(path_, ec);
  if (madeParent_) fs::remove(path_.parent_path(), ec);
}

}  // namespace plimo::testing
