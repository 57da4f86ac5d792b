#include "support/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace plimo::testing {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  memfd_ = ::memfd_create("stdout-capture", MFD_CLOEXEC);
  saved_ = ::dup(STDOUT_FILENO);
  if (memfd_ < 0 || saved_ < 0 || ::dup2(memfd_, STDOUT_FILENO) < 0) {
    throw std::runtime_error("cannot capture standard output");
  }
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(memfd_);
}

std::string StdoutCapture::Text() const {
  std::string text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(memfd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::vector<nlohmann::json> StdoutCapture::Records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(Text());
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

std::optional<nlohmann::json> StdoutCapture::WaitFor(std::string_view message,
                                                     std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto record = FindRecord(Records(), message)) return record;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> Messages(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> messages;
  for (const auto& r : records) messages.push_back(r.value("message", ""));
  return messages;
}

std::optional<nlohmann::json> FindRecord(const std::vector<nlohmann::json>& records,
                                         std::string_view message) {
  for (const auto& r : records) {
    if (r.value("message", "") == message) return r;
  }
  return std::nullopt;
}

}  // namespace plimo::testing
