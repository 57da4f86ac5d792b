#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo::logger {

/// Level numbers as callers pass them: 0 debug, 1 info, 2 warn, 3 error, 4 fatal.
enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

class Logger;

/// One record under construction. A record below the logger's threshold is inert: every call
/// on it returns at once, so nothing is formatted. Finishing it (Msg, Msgf, Send) writes it
/// with one write(2), or hands it to the thread's LogPass; a fatal record then ends the
/// process through ExitAfterFatal.
class Record {
 public:
  Record(Record&&) = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  /// Attaches an error as member "error"; an empty error adds nothing.
  Record& Err(const Error& err);
  Record& Str(std::string_view key, std::string_view value);
  Record& Int(std::string_view key, int64_t value);
  /// A value encoded as JSON under key.
  Record& Json(std::string_view key, const nlohmann::json& value);
  /// The same with the members in the order they were added.
  template <typename J>
    requires std::same_as<J, nlohmann::ordered_json>
  Record& Json(std::string_view key, const J& value) {
    return jsonText(key, value);
  }

  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_) return;
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  /// Finishes the record with no "message" member.
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Record& jsonText(std::string_view key, const nlohmann::ordered_json& value);
  Record(const Logger* logger, Level level, std::source_location loc);

  const Logger* logger_ = nullptr;
  bool enabled_ = false;
  Level level_ = Level::Info;
  std::source_location loc_;
  std::string body_;  // members after "Level", each with its leading comma
};

/// A JSON-lines logger. Read-only once built; any thread may log through it.
class Logger {
 public:
  Logger(int fd, Level threshold, bool withCaller);

  Record Debug(std::source_location loc = std::source_location::current()) const {
    return At(Level::Debug, loc);
  }
  Record Info(std::source_location loc = std::source_location::current()) const {
    return At(Level::Info, loc);
  }
  Record Warn(std::source_location loc = std::source_location::current()) const {
    return At(Level::Warn, loc);
  }
  Record Error(std::source_location loc = std::source_location::current()) const {
    return At(Level::Error, loc);
  }
  Record Fatal(std::source_location loc = std::source_location::current()) const {
    return At(Level::Fatal, loc);
  }
  Record At(Level level, std::source_location loc = std::source_location::current()) const {
    return Record(this, level, loc);
  }

  bool Enabled(Level level) const { return level >= threshold_; }

 private:
  friend class Record;
  void write(Level level, const std::source_location& loc, const std::string& body,
             std::string_view message) const;

  int fd_;
  Level threshold_;
  bool withCaller_;
};

/// While one is alive, the records this thread finishes wait and leave together, in one
/// write(2) of at most PIPE_BUF bytes, when it ends, when that much is waiting, or when any
/// other record is written (which writes them first, so the log keeps its order). For a
/// thread that runs many short steps in a row, such as an I/O loop. A fatal record is never
/// held.
class LogPass {
 public:
  LogPass();
  ~LogPass();
  LogPass(const LogPass&) = delete;
  LogPass& operator=(const LogPass&) = delete;
};

/// Ends the process after a fatal record written to `fd`: closes `fd`, then exits with
/// status 1 at once, without running exit handlers or destructors that other threads may
/// still be using.
[[noreturn]] void ExitAfterFatal(int fd);

/// The service logger on standard output. The first call builds it with `debug` (debug
/// threshold, else info); later calls return the same logger and ignore the flag.
const Logger& Get(bool debug = false);

/// The default logger on standard error: every level, no "caller".
const Logger& Default();

/// The base name of a source path and its line: "main.cpp:42".
std::string CallerOf(const std::source_location& loc);

/// The local time as RFC 3339 to the second with the zone offset ("Z" for UTC).
std::string TimeStamp();

}  // namespace plimo::logger
