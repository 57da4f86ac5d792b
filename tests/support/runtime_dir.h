#pragma once

#include <sys/types.h>

#include <filesystem>

namespace plimo::testing {

/// The user's runtime folder /run/user/<uid>, as logind makes it on a real host while the user
/// is logged in; what this object made is removed on destruction.
class RuntimeDir {
 public:
  explicit RuntimeDir(uid_t uid);
  ~RuntimeDir();
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  /// Whether the folder is there, owned by the user and closed to others.
  bool Ok() const { return ok_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
  bool madeParent_ = false;
  bool ok_ = false;
};

}  // namespace plimo::testing
