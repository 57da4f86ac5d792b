#include "logger/logger.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <span>

#include "runtime/io.h"
#include "runtime/text.h"
#include "runtime/thread_guard.h"

namespace plimo::logger {
namespace {

// Member names switch to "Time"/"Level" once the service logger is built; records written
// before that carry the lower-case names.
std::atomic<bool> gCapitalNames{false};

constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error", "fatal"};

void appendQuoted(std::string& out, std::string_view text) {
  // Most texts are plain ASCII that JSON keeps as it is: no encoder needed.
  const bool plain = std::ranges::all_of(
      text, [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Invalid UTF-8 is replaced rather than thrown: a log line must never fail.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                nlohmann::json::error_handler_t::replace);
}

void appendKey(std::string& out, std::string_view key) {
  out += ',';
  appendQuoted(out, key);
  out += ':';
}

// Pipes only keep writes of up to PIPE_BUF bytes whole; long records take turns.
std::mutex gWriteMutex;

// Records of threads inside a LogPass, in the order they were finished, waiting for one
// write. Any other record writes them first, so the log keeps the order of all threads.
std::string gPending;  // guarded by gWriteMutex
int gPendingFd = -1;   // guarded by gWriteMutex
thread_local bool tBatching = false;

// A batch stays one whole write on a pipe.
constexpr size_t kBatchLimit = PIPE_BUF;

// A record that cannot be written is dropped: there is nowhere left to report it.
void flushPendingLocked() {
  if (gPending.empty()) return;
  WriteAll(gPendingFd, gPending, "log record");
  gPending.clear();
}

void writeRecord(int fd, std::string_view data, bool mayWait) {
  std::lock_guard lock(gWriteMutex);
  const bool batch = mayWait && tBatching;
  if (!gPending.empty() &&
      (!batch || gPendingFd != fd || gPending.size() + data.size() > kBatchLimit)) {
    flushPendingLocked();
  }
  if (batch && data.size() <= kBatchLimit) {
    gPendingFd = fd;
    gPending += data;
    return;
  }
  WriteAll(fd, data, "log record");
}

// Under load a record is written every few microseconds: the stamp is made once a second.
const std::string& stampNow() {
  thread_local SecondText stamp(LocalTimeStamp);
  return stamp.Now();
}

// CallerOf into a buffer of the caller's: no allocation per record.
std::string_view callerText(const std::source_location& loc, std::span<char> buf) {
  std::string_view file = loc.file_name();
  size_t cut = file.rfind('/');
  if (cut != std::string_view::npos && cut != 0) file.remove_prefix(cut + 1);
  auto end = fmt::format_to_n(buf.data(), buf.size(), "{}:{}", file, loc.line());
  return {buf.data(), std::min(end.size, buf.size())};
}

}  // namespace

Record::Record(const Logger* logger, Level level, std::source_location loc)
    : logger_(logger), enabled_(logger->Enabled(level)), level_(level), loc_(loc) {}

Record& Record::Err(const Error& err) {
  if (!enabled_ || !err) return *this;
  appendKey(body_, "error");
  appendQuoted(body_, err.Text());
  return *this;
}

Record& Record::Str(std::string_view key, std::string_view value) {
  if (!enabled_) return *this;
  appendKey(body_, key);
  appendQuoted(body_, value);
  return *this;
}

Record& Record::Int(std::string_view key, int64_t value) {
  if (!enabled_) return *this;
  appendKey(body_, key);
  body_ += std::to_string(value);
  return *this;
}

Record& Record::Json(std::string_view key, const nlohmann::json& value) {
  if (!enabled_) return *this;
  appendKey(body_, key);
  body_ += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return *this;
}

Record& Record::jsonText(std::string_view key, const nlohmann::ordered_json& value) {
  if (!enabled_) return *this;
  appendKey(body_, key);
  body_ += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return *this;
}

void Record::Msg(std::string_view message) {
  if (!enabled_) return;
  enabled_ = false;  // a record is written once
  logger_->write(level_, loc_, body_, message);
  if (level_ == Level::Fatal) ExitAfterFatal(logger_->fd_);
}

Logger::Logger(int fd, Level threshold, bool withCaller)
    : fd_(fd), threshold_(threshold), withCaller_(withCaller) {}

void Logger::write(Level level, const std::source_location& loc, const std::string& body,
                   std::string_view message) const {
  const bool capital = gCapitalNames.load(std::memory_order_relaxed);
  std::string line;
  line.reserve(body.size() + message.size() + 96);
  line += capital ? "{\"Level\":\"" : "{\"level\":\"";
  line += kLevelNames[static_cast<int>(level)];
  line += '"';
  line += body;
  line += capital ? ",\"Time\":\"" : ",\"time\":\"";
  line += stampNow();
  line += '"';
  if (withCaller_) {
    line += ",\"caller\":";
    char caller[256];
    appendQuoted(line, callerText(loc, caller));
  }
  if (!message.empty()) {
    line += ",\"message\":";
    appendQuoted(line, message);
  }
  line += "}\n";
  // A fatal record ends the process at once: it and everything before it go out now.
  writeRecord(fd_, line, level != Level::Fatal);
}

LogPass::LogPass() { tBatching = true; }

LogPass::~LogPass() {
  tBatching = false;
  std::lock_guard lock(gWriteMutex);
  flushPendingLocked();
}

void ExitAfterFatal(int fd) {
  ::close(fd);
  ::_exit(1);
}

const Logger& Get(bool debug) {
  static const Logger* service = [debug] {
    gCapitalNames.store(true, std::memory_order_relaxed);
    // What escapes a thread's work becomes one record of the service logger.
    SetThreadFailureSink([](std::string_view thread, const Error& failure) {
      Get().Error().Err(failure).Str("thread", thread).Msg("thread work failed");
    });
    return new Logger(STDOUT_FILENO, debug ? Level::Debug : Level::Info, true);
  }();
  return *service;
}

const Logger& Default() {
  static const Logger logger(STDERR_FILENO, Level::Debug, false);
  return logger;
}

std::string CallerOf(const std::source_location& loc) {
  char buf[256];
  return std::string(callerText(loc, buf));
}

std::string TimeStamp() { return stampNow(); }

}  // namespace plimo::logger
