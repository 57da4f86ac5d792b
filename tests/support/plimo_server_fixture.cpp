#include "support/plimo_server_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "runtime/unique_fd.h"

namespace plimo::testing {
namespace {

namespace fs = std::filesystem;

// Marks a folder that a fixture made, so that one left by a run that died is removed later.
const fs::path kMadeMarker = kPlimoServerDir / ".made-by-test-fixture";

fs::path savedPath(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".test-fixture-saved");
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Writes `text` aside with `mode` and renames it over `path`: a program that is running from
// the old file keeps it, and a reader sees the old or the new file whole. The descriptor is
// close-on-exec, so a child spawned meanwhile cannot hold the new program open for writing.
Error replaceFile(const fs::path& path, const std::string& text, mode_t mode) {
  const fs::path tmp = path.string() + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.Valid()) return SysError("open " + tmp.string(), errno);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write " + tmp.string(), errno);
    done += static_cast<size_t>(n);
  }
  // The umask may have taken bits off.
  if (::fchmod(fd.Get(), mode) != 0) return SysError("chmod " + tmp.string(), errno);
  fd = UniqueFd();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename " + tmp.string(), errno);
  return {};
}

fs::path absentMarker(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".test-fixture-absent");
}

// Moves what is at `path` aside, or notes that nothing was there. When an earlier run that
// died did so already, what is at `path` now is that run's fixture, and its note stands.
Error setAside(const fs::path& path) {
  std::error_code ec;
  if (present(savedPath(path)) || present(absentMarker(path))) {
    fs::remove(path, ec);
    return {};
  }
  if (!present(path)) return replaceFile(absentMarker(path), "", 0644);
  fs::rename(path, savedPath(path), ec);
  if (ec) return Errorf("set {} aside: {}", path.string(), ec.message());
  return {};
}

void putBack(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (present(savedPath(path))) fs::rename(savedPath(path), path, ec);
  fs::remove(absentMarker(path), ec);
}

const char* modeName(PlimoServerMode mode) {
  switch (mode) {
    case PlimoServerMode::Ready:
      return "ready";
    case PlimoServerMode::Fail:
      return "fail";
    case PlimoServerMode::Silent:
      return "silent";
    case PlimoServerMode::Exit:
      return "exit";
    case PlimoServerMode::ReadyThenExit:
      return "ready_exit";
  }
  return "";
}

}  // namespace

fs::path PlimoServerFixtureBinary() { return fs::path(PLIMO_FIXTURE_DIR) / "plimo_server_fixture"; }

PlimoServerFixture::~PlimoServerFixture() { restore(); }

Error PlimoServerFixture::Install(const std::string& socketPath, PlimoServerMode mode) {
  socketPath_ = socketPath;
  mode_ = mode;
  // Every session user writes its record here; the sticky bit keeps them from each other's.
  if (::chmod(records_.Path().c_str(), 01777) != 0) {
    return SysError("chmod " + records_.Path().string(), errno);
  }
  if (!installed_) {
    std::error_code ec;
    if (!present(kPlimoServerDir)) {
      fs::create_directories(kPlimoServerDir, ec);
      if (ec) return Errorf("create {}: {}", kPlimoServerDir.string(), ec.message());
      ::chmod(kPlimoServerDir.c_str(), 0755);
      if (Error err = replaceFile(kMadeMarker, "", 0644)) return err;
      madeDir_ = true;
    } else if (present(kMadeMarker)) {
      madeDir_ = true;  // left by a run that died: all of it goes on destruction
    } else {
      if (Error err = setAside(kPlimoServerPath)) return err;
      if (Error err = setAside(kPlimoServerControl)) return err;
    }
    installed_ = true;
  }
  std::string program = ReadFile(PlimoServerFixtureBinary());
  if (program.empty()) return Errorf("cannot read {}", PlimoServerFixtureBinary().string());
  if (Error err = replaceFile(kPlimoServerPath, program, 0755)) return err;
  return writeControl();
}

Error PlimoServerFixture::SetMode(PlimoServerMode mode) {
  mode_ = mode;
  return writeControl();
}

Error PlimoServerFixture::SetDelay(std::chrono::milliseconds delay) {
  delay_ = delay;
  return writeControl();
}

Error PlimoServerFixture::writeControl() {
  if (!installed_) return Errorf("the fixture streaming server is not installed");
  nlohmann::json control = {{"socket", socketPath_},
                            {"mode", modeName(mode_)},
                            {"records", records_.Path().string()},
                            {"delay_ms", delay_.count()}};
  return replaceFile(kPlimoServerControl, control.dump() + "\n", 0644);
}

std::vector<PlimoServerStart> PlimoServerFixture::Starts() const {
  struct Found {
    fs::file_time_type time;
    PlimoServerStart start;
  };
  std::vector<Found> found;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(records_.Path(), ec)) {
    if (entry.path().extension() != ".json") continue;
    auto j = nlohmann::json::parse(ReadFile(entry.path()), nullptr, false);
    if (!j.is_object()) continue;
    PlimoServerStart s;
    s.pid = j.value("pid", 0);
    s.ppid = j.value("ppid", 0);
    s.sid = j.value("sid", 0);
    s.uid = j.value("uid", 0u);
    s.euid = j.value("euid", 0u);
    s.gid = j.value("gid", 0u);
    s.args = j.value("args", std::vector<std::string>());
    s.env = j.value("env", std::vector<std::string>());
    found.push_back({entry.last_write_time(ec), std::move(s)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.time != b.time ? a.time < b.time : a.start.pid < b.start.pid;
  });
  std::vector<PlimoServerStart> starts;
  starts.reserve(found.size());
  for (Found& f : found) starts.push_back(std::move(f.start));
  return starts;
}

void PlimoServerFixture::restore() {
  if (!installed_) return;
  std::error_code ec;
  if (madeDir_) {
    fs::remove_all(kPlimoServerDir, ec);
  } else {
    putBack(kPlimoServerPath);
    putBack(kPlimoServerControl);
  }
  installed_ = false;
}

}  // namespace plimo::testing
