#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runtime/error.h"

namespace plimo::testing {

/// Skips the current test, with the reason, unless it runs as root.
#define PLIMO_SKIP_UNLESS_ROOT()                                                  \
  do {                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (accounts and /etc/pam.d)"; \
  } while (0)

/// Where the host keeps the launcher's PAM service file.
inline const std::filesystem::path kPamServicePath = "/etc/pam.d/plimo-service";

/// The repository's default service file.
std::filesystem::path PamServiceSource();

/// Makes sure the host has the launcher's PAM service for the object's life. A file the host
/// already has is used as it is; one this object installed is removed again on destruction.
class PamServiceFile {
 public:
  PamServiceFile() = default;
  ~PamServiceFile();
  PamServiceFile(const PamServiceFile&) = delete;
  PamServiceFile& operator=(const PamServiceFile&) = delete;

  /// Installs the repository's file (mode 0644) when the host has none.
  Error Ensure();
  /// Whether Ensure installed the file (and so will remove it).
  bool Installed() const { return installed_; }

 private:
  bool installed_ = false;
};

/// A local account with a known password, removed with its home directory on destruction,
/// after every process still running as the user has been ended.
class TestAccount {
 public:
  explicit TestAccount(std::string name = "plimotest") : name_(std::move(name)) {}
  ~TestAccount();
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  /// Creates the account with a home directory and sets its password through chpasswd's
  /// standard input. An account of the same name left by an earlier run is removed first.
  Error Create(const std::string& password);
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
};

}  // namespace plimo::testing
