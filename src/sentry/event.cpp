/*
 * Builds the parts of a report: a random id, a JSON event about the machine and the error, and the
 * text envelope that carries it. BaseEvent makes the common members, ExceptionOf adds the error
 * chain, and Dump turns the result into text. Envelope takes that finished text, since its item
 * header states the text's size.
 */
#include "sentry/event.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include "sentry/sentry.h"

namespace plimo::sentry {
namespace {

constexpr size_t kMaxChain = 10;

// Goes depth first, so an error comes before what it wraps: A wrapping B and C gives A, B, C. An
// error already in `out` is skipped along with its causes.
void collectChain(const Error& err, std::vector<Error>& out) {
  if (!err || out.size() >= kMaxChain) return;
  for (const Error& seen : out) {
    if (seen == err) return;
  }
  out.push_back(err);
  for (const Error& cause : err.Unwrap()) collectChain(cause, out);
}

}  // namespace

HostInfo HostInfo::Detect() {
  HostInfo info;
  // The zeroed last byte is never offered to gethostname, so the name stays terminated.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0) info.serverName = name;
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    info.osName = uts.sysname;
    info.kernelVersion = uts.release;
  }
  return info;
}

std::expected<std::string, Error> NewEventId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // A call may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got`.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point at) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch());
  // Rounds down, not toward zero, so the microseconds stay non-negative before 1970: -0.25 s
  // becomes second -1 plus 750000.
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  std::time_t t = static_cast<std::time_t>(seconds.count());
  struct tm tm {};
  // Cannot fail for a time the clock gave: its year fits in an int.
  (void)::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (micros - seconds).count());
}

nlohmann::json BaseEvent(std::string_view eventId, std::string_view level, const HostInfo& host,
                         std::string_view release, std::string_view environment) {
  nlohmann::json event = {
      {"event_id", eventId},
      {"timestamp", Rfc3339Utc(std::chrono::system_clock::now())},
      {"platform", "native"},
      {"level", level},
      {"server_name", host.serverName},
      {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}},
      {"contexts", {{"os", {{"name", host.osName}, {"kernel_version", host.kernelVersion}}}}},
  };
  if (!release.empty()) event["release"] = release;
  if (!environment.empty()) event["environment"] = environment;
  return event;
}

nlohmann::json ExceptionOf(const Error& err) {
  std::vector<Error> chain;
  collectChain(err, chain);
  nlohmann::json values = nlohmann::json::array();
  // Chained exceptions go oldest first; the last one is the event's headline.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    values.push_back({{"type", "error"}, {"value", it->Text()}});
  }
  return {{"values", std::move(values)}};
}

std::string Envelope(std::string_view eventId, std::string_view publicDsn,
                     std::string_view payload, std::chrono::system_clock::time_point sentAt) {
  nlohmann::json header = {
      {"event_id", eventId}, {"sent_at", Rfc3339Utc(sentAt)}, {"dsn", publicDsn}};
  // The length counts the payload's bytes, without the newline added after it.
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  std::string out = Dump(header);
  out += '\n';
  out += Dump(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

std::string Dump(const nlohmann::json& value) {
  // Indent -1 keeps the text on one line, which Envelope's newline-separated headers rely on. The
  // default error handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace plimo::sentry
