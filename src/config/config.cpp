#include "config/config.h"

#include <unistd.h>

#include <cstdlib>

#include "config/options.h"
#include "logger/logger.h"
#include "runtime/io.h"
#include "runtime/process.h"

namespace plimo::config {
namespace {

// The variable's value, empty when it is unset. It is taken out of the environment: every
// program the daemon starts inherits the rest, and the session's programs run as their user,
// who must not learn the daemon's settings (the error-report server's key among them).
std::string takeEnv(const char* name) {
  const char* value = std::getenv(name);
  std::string taken = value ? value : "";
  ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
  return taken;
}

// The error line (none for help), then the usage; 0 for help, 2 for a bad command line.
[[noreturn]] void exitWithUsage(const ParseStop& stop) {
  std::string text = stop.help ? "" : stop.error + "\n";
  text += Usage();
  WriteAll(STDERR_FILENO, text, "stderr");
  // No thread runs and nothing is registered to run at exit yet; _Exit is the one that is
  // safe whatever else runs.
  std::_Exit(stop.help ? 0 : 2);
}

}  // namespace

std::shared_ptr<const Config> ReadConfig(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::expected<Options, ParseStop> opts = ParseOptions(args);
  if (!opts) exitWithUsage(opts.error());

  auto cfg = std::make_shared<Config>();
  cfg->SrvAddr = takeEnv("PLIMO_LAUNCHER_ADDR");
  if (cfg->SrvAddr.empty()) cfg->SrvAddr = opts->addr;
  cfg->SentryDsn = takeEnv("SENTRY_DSN");
  cfg->SocketPath = opts->socket;
  std::expected<std::string, Error> distr = getDistr();
  if (distr) {
    cfg->Distr = std::move(*distr);
  } else {
    // The service logger does not exist yet.
    logger::Default().Error().Err(distr.error()).Send();
    cfg->Distr = kDistrAstraLinux;
  }
  cfg->DebugEnable = opts->debug;
  cfg->SentryEnable = opts->sentry;
  cfg->TlsEnable = opts->tlsOff;
  cfg->FastStart = opts->fastStart;
  cfg->TlsCertFile = opts->tlsCert;
  cfg->TlsKeyFile = opts->tlsKey;
  cfg->TlsClientCaFile = opts->tlsClientCa;
  cfg->MaxConns = static_cast<std::size_t>(opts->maxConns);
  cfg->SessionMaxTasks = opts->sessionMaxTasks;
  cfg->SessionMaxMemoryMiB = opts->sessionMaxMemory;
  return cfg;
}

std::expected<std::string, Error> getDistr() {
  std::expected<CommandResult, Error> res =
      RunCommand({.argv = {"lsb_release", "-d", "-s"}, .err = Output::Discard});
  if (!res) return std::unexpected(res.error());
  // RED OS first: a description may name both.
  if (res->out.find(kDistrRedOs) != std::string::npos) return std::string(kDistrRedOs);
  if (res->out.find(kDistrAstraLinux) != std::string::npos) return std::string(kDistrAstraLinux);
  return std::unexpected(New("unknown distr"));
}

}  // namespace plimo::config
