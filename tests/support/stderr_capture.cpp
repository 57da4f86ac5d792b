/*
 * Points descriptor 2 at an in-memory file and puts the saved descriptor back on destruction. Text
 * reads that file from its start at each call, and Records parses the same text line by line, so
 * neither uses up what was captured.
 */
#include "support/stderr_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace plimo::testing {

StderrCapture::StderrCapture() {
  // Text buffered earlier must go to the old target, not into the capture.
  std::fflush(stderr);
  memfd_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
  saved_ = ::dup(STDERR_FILENO);
  if (memfd_ < 0 || saved_ < 0 || ::dup2(memfd_, STDERR_FILENO) < 0) {
    throw std::runtime_error("cannot capture standard error");
  }
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(memfd_);
}

std::string StderrCapture::Text() const {
  std::string text;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone; descriptor 2 shares it, so a plain read would move where
    // the next record lands.
    ssize_t n = ::pread(memfd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

std::vector<nlohmann::json> StderrCapture::Records() const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(Text());
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is_object
    // rejects.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(std::move(record));
  }
  return records;
}

}  // namespace plimo::testing
