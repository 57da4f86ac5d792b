#include "logger/logger.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/time_zone.h"

namespace plimo::logger {
namespace {

using testing::ScopedTimeZone;

// Captures what a logger writes, in a file of its own.
class PipeLogger {
 public:
  PipeLogger(Level threshold, bool caller) : fd_(::memfd_create("log", MFD_CLOEXEC)) {
    logger_.emplace(fd_.Get(), threshold, caller);
  }
  const Logger& Log() { return *logger_; }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_.Get(), buf, sizeof buf, off)) > 0) {
      out.append(buf, n);
      off += n;
    }
    return out;
  }

 private:
  UniqueFd fd_;
  std::optional<Logger> logger_;
};

TEST(LoggerTest, MembersInOrder) {
  Get(true);  // switch to the service member names
  PipeLogger p(Level::Debug, true);
  const int line = __LINE__ + 1;
  p.Log().Error().Err(New("boom")).Str("signal", "terminated").Json("obj", {{"a", 1}}).Msg("hi");
  std::string out = p.Drain();
  std::regex form(
      R"re(\{"Level":"error","error":"boom","signal":"terminated","obj":\{"a":1\},"Time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","caller":"logger_test.cpp:(\d+)","message":"hi"\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, form)) << out;
  EXPECT_EQ(std::stoi(m[2]), line);
}

TEST(LoggerTest, EmptyErrorAndNoMessageAddNothing) {
  Get(true);  // the service member names
  PipeLogger p(Level::Debug, true);
  p.Log().Error().Err(Error()).Send();
  auto j = nlohmann::json::parse(p.Drain());
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j.contains("message"));
  EXPECT_EQ(j["Level"], "error");
}

TEST(LoggerTest, ThresholdDropsLowerLevels) {
  PipeLogger p(Level::Info, false);
  p.Log().Debug().Msg("hidden");
  p.Log().Info().Msg("shown");
  p.Log().Warn().Msg("shown too");
  std::string out = p.Drain();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown too"), std::string::npos);
  EXPECT_EQ(out.find("caller"), std::string::npos);
}

TEST(LoggerTest, GetKeepsTheFirstThreshold) {
  const Logger& a = Get(true);
  const Logger& b = Get(false);
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(b.Enabled(Level::Debug));
}

// The record is written whole, then the process ends at once with status 1: nothing after it
// runs, exit handlers included.
TEST(LoggerDeathTest, FatalRecordIsWrittenThenEndsTheProcess) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        Logger log(STDERR_FILENO, Level::Error, false);
        log.Fatal().Str("k", "v").Msg("boom");
        std::fputs("went on\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), R"re(^\{"[Ll]evel":"fatal","k":"v",.*"message":"boom"\}
$)re");
}

TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  PipeLogger p(Level::Debug, true);
  std::string longText(3000, 'y');
  {
    std::vector<std::jthread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) p.Log().Info().Str("k", longText).Msg("m");
      });
    }
  }
  std::string out = p.Drain();
  size_t lines = 0, pos = 0, next;
  while ((next = out.find('\n', pos)) != std::string::npos) {
    EXPECT_NO_THROW(nlohmann::json::parse(out.substr(pos, next - pos)));
    pos = next + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 20u);
}

// POSIX zone strings, so that no time zone database is needed. Their sign counts hours west
// of UTC: "UTC-3" is three hours east.
TEST(TimeStampTest, LocalTimeWithItsOffsetEastAndWestOfUtc) {
  struct Case {
    const char* tz;
    long offset;  // seconds east of UTC
    std::string suffix;
  } cases[] = {
      {"UTC0", 0, "Z"},
      {"UTC-3", 3L * 3600, "+03:00"},
      {"EST5", -5L * 3600, "-05:00"},
      {"IST-5:30", 5L * 3600 + 30L * 60, "+05:30"},
      {"NST3:30", -(3 * 3600 + 30 * 60), "-03:30"},
      {"<+1245>-12:45", 12 * 3600 + 45 * 60, "+12:45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    PipeLogger p(Level::Debug, false);
    const std::time_t before = std::time(nullptr);
    const std::string stamp = TimeStamp();
    p.Log().Info().Msg("m");
    const std::time_t after = std::time(nullptr);

    std::smatch m;
    static const std::regex form(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(Z|[+-]\d\d:\d\d)$)");
    ASSERT_TRUE(std::regex_match(stamp, m, form)) << stamp;
    EXPECT_EQ(m[2], c.suffix);
    // The clock part is the local time: UTC moved by the offset.
    std::tm tm{};
    ASSERT_NE(::strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    const std::time_t utc = ::timegm(&tm) - c.offset;
    EXPECT_GE(utc, before) << stamp;
    EXPECT_LE(utc, after) << stamp;

    // A record carries the same form.
    nlohmann::json record = nlohmann::json::parse(p.Drain(), nullptr, false);
    ASSERT_TRUE(record.is_object());
    std::string time = record.value("Time", record.value("time", ""));
    EXPECT_TRUE(time.ends_with(c.suffix)) << time;
  }
}

// Every text is quoted as the JSON encoder quotes it: plain ASCII as it is, the rest escaped,
// invalid UTF-8 replaced.
TEST(LoggerTest, TextsAreQuotedAsJsonQuotesThem) {
  const std::string texts[] = {"",          "plain text 1-2_3",  "say \"hi\"",   "back\\slash",
                               "tab\there", "line\nbreak",       "nul",          "del\x7f",
                               "ünïcödé",   "bad \xff\xfe utf8", "\x1f unit sep"};
  for (std::string text : texts) {
    if (text == "nul") text = std::string("nul") + '\0' + "x";
    PipeLogger p(Level::Debug, false);
    p.Log().Info().Str("k", text).Send();
    const std::string want =
        ",\"k\":" +
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ",";
    EXPECT_NE(p.Drain().find(want), std::string::npos) << want;
  }
}

// Keeps each write(2) of a logger as one message, so that a test sees how records were
// grouped into writes.
class PacketLogger {
 public:
  PacketLogger() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    write_.Reset(fds[0]);
    read_.Reset(fds[1]);
    logger_.emplace(write_.Get(), Level::Debug, false);
  }
  const Logger& Log() { return *logger_; }
  int Fd() const { return write_.Get(); }
  // The writes made so far, each as it was written.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    std::string buf(1 << 16, '\0');
    ssize_t n;
    while ((n = ::recv(read_.Get(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
      out.emplace_back(buf.data(), n);
    }
    return out;
  }

 private:
  UniqueFd write_, read_;
  std::optional<Logger> logger_;
};

std::vector<std::string> messagesOf(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  for (const auto& w : writes) {
    std::istringstream lines(w);
    for (std::string line; std::getline(lines, line);) {
      out.push_back(nlohmann::json::parse(line).value("message", ""));
    }
  }
  return out;
}

TEST(LogPassTest, RecordsOfAPassLeaveTogetherWhenItEnds) {
  PacketLogger p;
  {
    LogPass pass;
    p.Log().Info().Msg("one");
    p.Log().Error().Msg("two");
    p.Log().Debug().Msg("three");
    EXPECT_TRUE(p.Writes().empty());
  }
  auto writes = p.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(messagesOf(writes), (std::vector<std::string>{"one", "two", "three"}));

  // Without a pass every record is its own write again.
  p.Log().Info().Msg("four");
  p.Log().Info().Msg("five");
  EXPECT_EQ(p.Writes().size(), 2u);
}

TEST(LogPassTest, AnotherThreadsRecordWritesTheWaitingOnesFirst) {
  PacketLogger p;
  LogPass pass;
  p.Log().Info().Msg("pass first");
  std::jthread([&] { p.Log().Info().Msg("other thread"); }).join();
  p.Log().Info().Msg("pass second");
  // What other threads wrote is already out, after what the pass had finished before it.
  EXPECT_EQ(messagesOf(p.Writes()), (std::vector<std::string>{"pass first", "other thread"}));
}

TEST(LogPassTest, AWriteStaysWithinPipeBuf) {
  PacketLogger p;
  const std::string text(300, 'x');
  const std::string big(PIPE_BUF + 100, 'y');
  {
    LogPass pass;
    for (int i = 0; i < 40; ++i) p.Log().Info().Str("k", text).Msg(std::to_string(i));
    p.Log().Info().Str("k", big).Msg("big");
    p.Log().Info().Msg("after");
  }
  auto writes = p.Writes();
  EXPECT_GT(writes.size(), 3u);
  for (size_t i = 0; i < writes.size(); ++i) {
    const bool theBigOne = writes[i].find(big) != std::string::npos;
    if (!theBigOne) {
      EXPECT_LE(writes[i].size(), size_t{PIPE_BUF}) << "write " << i;
    }
  }
  std::vector<std::string> want;
  want.reserve(42);
  for (int i = 0; i < 40; ++i) want.push_back(std::to_string(i));
  want.insert(want.end(), {"big", "after"});
  EXPECT_EQ(messagesOf(writes), want);
}

// A fatal record ends the process at once, so nothing may still wait: the records before it
// and the fatal one itself are out before the exit.
TEST(LogPassDeathTest, FatalRecordWritesTheWaitingOnesAndItself) {
  EXPECT_EXIT(
      {
        Logger log(STDERR_FILENO, Level::Debug, false);
        LogPass pass;
        log.Info().Msg("before");
        log.Fatal().Msg("boom");
      },
      ::testing::ExitedWithCode(1), R"re(^\{[^}]*"message":"before"\}
\{[^}]*"message":"boom"\}
$)re");
}

TEST(LoggerTest, CallerCutsAtTheLastSlash) {
  EXPECT_EQ(CallerOf(std::source_location::current()).substr(0, 15), "logger_test.cpp");
}

}  // namespace
}  // namespace plimo::logger
