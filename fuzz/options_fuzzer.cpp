// Splits arbitrary bytes at NUL into a command line and checks the option parser: parsed
// options survive being written out and read again, a refusal says why, and the quoting used
// in its messages always gives valid UTF-8 in double quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.h"
#include "runtime/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = plimo::Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The command line that sets every option to its value in `o`, each in another spelling.
std::vector<std::string> commandLine(const plimo::config::Options& o) {
  auto onOff = [](bool on) { return on ? std::string("true") : std::string("false"); };
  return {
      "-addr=" + o.addr,          "--socket",           o.socket,
      "--tls_cert=" + o.tlsCert,  "-tls_key",           o.tlsKey,
      "-debug=" + onOff(o.debug), "--sentry=" + onOff(o.sentry),
      "-tls_off=" + onOff(o.tlsOff), "--fast_start=" + onOff(o.fastStart),
      "--tls_client_ca",          o.tlsClientCa,
      "-max_conns=" + std::to_string(o.maxConns),
      "--session_max_tasks",      std::to_string(o.sessionMaxTasks),
      "-session_max_memory=" + std::to_string(o.sessionMaxMemory),
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  auto got = plimo::config::ParseOptions(args);
  if (got) {
    auto again = plimo::config::ParseOptions(commandLine(*got));
    check(again && *again == *got);
    // Whatever follows the end of the options is never read.
    args.insert(args.begin(), "--");
    auto stopped = plimo::config::ParseOptions(args);
    check(stopped && *stopped == plimo::config::Options{});
  } else {
    check(got.error().help ? got.error().error.empty() : !got.error().error.empty());
  }

  for (const std::string& arg : args) {
    const std::string quoted = plimo::GoQuote(arg);
    check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    check(validUtf8(quoted));
  }
  return 0;
}
