#include "runtime/thread_guard.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace plimo {
namespace {

void writeToStderr(std::string_view, const Error& failure) {
  const std::string line = failure.Text() + "\n";
  // Nothing is left to tell of a failed write.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<ThreadFailureSink> sink{&writeToStderr};

}  // namespace

void SetThreadFailureSink(ThreadFailureSink s) { sink.store(s ? s : &writeToStderr); }

Error ReportThreadFailure(std::string_view thread, Error failure) {
  sink.load()(thread, failure);
  return failure;
}

}  // namespace plimo
