#include "support/pam_account.h"

#include <pwd.h>
#include <sys/stat.h>

#include "runtime/process.h"
#include "support/processes.h"

namespace plimo::testing {
namespace {

bool accountExists(const std::string& name) { return ::getpwnam(name.c_str()) != nullptr; }

Error removeAccount(const std::string& name) {
  // What a failed test left running as the user goes first: userdel would leave it behind
  // under a number that the next account may get.
  const passwd* pw = ::getpwnam(name.c_str());
  if (pw != nullptr && pw->pw_uid != 0) EndProcesses(ProcessesOf(pw->pw_uid));
  // -f: also when a process of the user is still running.
  auto r = RunCommand({.argv = {"userdel", "-r", "-f", name}});
  if (!r && accountExists(name)) return Wrapf(r.error(), "userdel {}: {}", name, r.error());
  return {};
}

}  // namespace

std::filesystem::path PamServiceSource() {
  return std::filesystem::path(PLIMO_SOURCE_DIR) / "packaging/pam/plimo-service";
}

PamServiceFile::~PamServiceFile() {
  if (!installed_) return;
  std::error_code ec;
  std::filesystem::remove(kPamServicePath, ec);
}

Error PamServiceFile::Ensure() {
  std::error_code ec;
  if (installed_ || std::filesystem::exists(kPamServicePath, ec)) return {};
  if (!std::filesystem::copy_file(PamServiceSource(), kPamServicePath, ec)) {
    return Errorf("install {}: {}", kPamServicePath.string(), ec.message());
  }
  installed_ = true;
  ::chmod(kPamServicePath.c_str(), 0644);
  return {};
}

TestAccount::~TestAccount() {
  if (created_) removeAccount(name_);
}

Error TestAccount::Create(const std::string& password) {
  if (accountExists(name_)) {
    if (Error err = removeAccount(name_)) return err;
  }
  auto r = RunCommand({.argv = {"useradd", "-m", "-s", "/bin/bash", name_}});
  if (!r) return Wrapf(r.error(), "useradd {}: {}", name_, r.error());
  created_ = true;
  // The password goes through standard input, never on a command line.
  r = RunCommand({.argv = {"chpasswd"}, .input = name_ + ":" + password + "\n"});
  if (!r) return Wrapf(r.error(), "chpasswd {}: {}", name_, r.error());
  return {};
}

}  // namespace plimo::testing
