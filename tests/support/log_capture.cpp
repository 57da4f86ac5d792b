#include "support/log_capture.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace plimo::testing {

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(nullptr);
  memfd_ = ::memfd_create("fd-capture", MFD_CLOEXEC);
  saved_ = ::dup(fd_);
  if (memfd_ < 0 || saved_ < 0 || ::dup2(memfd_, fd_) < 0) {
    throw std::runtime_error(fmt::format("cannot capture file descriptor {}", fd_));
  }
}

FdCapture::~FdCapture() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(memfd_);
}

std::string FdCapture::Text() const {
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

std::vector<nlohmann::json> FdCapture::Records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(Text());
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

std::optional<nlohmann::json> FdCapture::WaitFor(std::string_view message,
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
