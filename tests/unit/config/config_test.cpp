/*
 * Runs ReadConfig and getDistr in a controlled process environment and checks the returned record,
 * the error text, the log or the exit status. Guards set PATH and the daemon's variables first,
 * readConfig then turns a list of words into an argv, and the checks read the result. The
 * environment is shared by the whole process, so a guard has to be built before the call that
 * should see its value, and its destructor puts the old value back for the next test.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "runtime/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plimo::config {
namespace {

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string first, as the pointer from getenv may stop being valid
    // once the variable changes. A variable that was unset leaves old_ empty and is unset again at
    // the end; one that was set to "" is restored as "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // The pointer is kept, not the text, so the name must outlive the guard; the string literals
  // used here do.
  const char* name_;
  std::optional<std::string> old_;
};

std::shared_ptr<const Config> readConfig(std::vector<std::string> args) {
  args.insert(args.begin(), "plimo-launcher");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers lead into the strings of args, so args must not change after this loop, and they
  // are valid only until this function returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The count leaves out the closing null: for {"-debug"} argc is 2 while argv has 3 entries.
  return ReadConfig(static_cast<int>(args.size()), argv.data());
}

// A directory holding a fake lsb_release that prints $FAKE_LSB_OUT and exits with
// $FAKE_LSB_STATUS, but only when called exactly as "lsb_release -d -s".
class FakeLsbRelease {
 public:
  FakeLsbRelease() {
    const std::filesystem::path script = dir_ / "lsb_release";
    // With other arguments the script exits 9 before printing, so a changed command line shows up
    // as an unexpected error. It relies on "[" and printf being built into the shell, because PATH
    // may hold nothing but this directory.
    testing::WriteFile(script,
                       "#!/bin/sh\n"
                       "[ \"$#\" = 2 ] && [ \"$1\" = -d ] && [ \"$2\" = -s ] || exit 9\n"
                       "printf '%s\\n' \"$FAKE_LSB_OUT\"\n"
                       "exit \"${FAKE_LSB_STATUS:-0}\"\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string Dir() const { return dir_.Path().string(); }

 private:
  testing::TempDir dir_;
};

// Without lsb_release on PATH, so that the host's distribution plays no part.
class ReadConfigTest : public ::testing::Test {
 protected:
  testing::TempDir empty_;
  // Declared after empty_, whose path it reads, and so destroyed before it: PATH is restored while
  // the directory object still exists.
  EnvGuard path_{"PATH", empty_.Path().string()};
};

TEST_F(ReadConfigTest, ListenAddress) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {std::nullopt, {}, "0.0.0.0:7778"},
      {std::nullopt, {"-addr", "127.0.0.1:8000"}, "127.0.0.1:8000"},
      {":9000", {"-addr", "127.0.0.1:8000"}, ":9000"},
      {":9000", {}, ":9000"},
      {"", {"-addr", "127.0.0.1:8000"}, "127.0.0.1:8000"},
      {"", {}, "0.0.0.0:7778"},
      {std::nullopt, {"-addr="}, ""},
      {"", {"-addr="}, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since ReadConfig removes the variable from the environment while it
    // runs.
    EnvGuard env("PLIMO_LAUNCHER_ADDR", c.env);
    std::shared_ptr<const Config> cfg = readConfig(c.args);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->SrvAddr, c.want) << "PLIMO_LAUNCHER_ADDR=" << c.env.value_or("(unset)");
  }
}

TEST_F(ReadConfigTest, DefaultsWithNoOptions) {
  // Both variables are cleared so that values set on the host cannot hide the defaults.
  EnvGuard addr("PLIMO_LAUNCHER_ADDR", std::nullopt);
  EnvGuard dsn("SENTRY_DSN", std::nullopt);
  std::shared_ptr<const Config> cfg = readConfig({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SrvAddr, "0.0.0.0:7778");
  EXPECT_EQ(cfg->SentryDsn, "");
  EXPECT_EQ(cfg->SocketPath, "/tmp/plimo_launcher_service.s");
  EXPECT_FALSE(cfg->DebugEnable);
  EXPECT_FALSE(cfg->SentryEnable);
  // This field carries the value of -tls_off: it is false by default and true when the switch is
  // given.
  EXPECT_FALSE(cfg->TlsEnable);
  EXPECT_FALSE(cfg->FastStart);
  EXPECT_EQ(cfg->TlsCertFile, "/etc/plimo-launcher/tls/server.crt");
  EXPECT_EQ(cfg->TlsKeyFile, "/etc/plimo-launcher/tls/server.key");
  EXPECT_EQ(cfg->TlsClientCaFile, "");
}

TEST_F(ReadConfigTest, EveryOptionReachesItsField) {
  // The DSN has no option and comes from the environment alone. -addr is left to ListenAddress.
  EnvGuard dsn("SENTRY_DSN", "https://key@sentry.example/1");
  std::shared_ptr<const Config> cfg =
      readConfig({"-socket", "/run/p.s", "-debug", "--sentry", "-tls_off", "-tls_cert=/c.pem",
                  "-tls_key=/k.pem", "-fast_start"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SentryDsn, "https://key@sentry.example/1");
  EXPECT_EQ(cfg->SocketPath, "/run/p.s");
  EXPECT_TRUE(cfg->DebugEnable);
  EXPECT_TRUE(cfg->SentryEnable);
  EXPECT_TRUE(cfg->TlsEnable);  // tls_off: plain HTTP
  EXPECT_TRUE(cfg->FastStart);
  EXPECT_EQ(cfg->TlsCertFile, "/c.pem");
  EXPECT_EQ(cfg->TlsKeyFile, "/k.pem");

  // Refused with tls_off, so on a command line of its own.
  cfg = readConfig({"-tls_client_ca", "/ca.pem"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->TlsClientCaFile, "/ca.pem");
  EXPECT_FALSE(cfg->TlsEnable);
}

// The session's programs inherit the daemon's environment: its own settings leave it.
TEST_F(ReadConfigTest, OwnVariablesLeaveTheEnvironment) {
  EnvGuard dsn("SENTRY_DSN", "https://key@sentry.example/1");
  EnvGuard addr("PLIMO_LAUNCHER_ADDR", "127.0.0.1:9000");
  std::shared_ptr<const Config> cfg = readConfig({});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SentryDsn, "https://key@sentry.example/1");
  EXPECT_EQ(cfg->SrvAddr, "127.0.0.1:9000");
  for (const std::string& entry : CurrentEnvironment()) {
    // The "=" is part of the prefix, so a longer name that merely begins the same way does not
    // match.
    EXPECT_FALSE(entry.starts_with("SENTRY_DSN=")) << entry;
    EXPECT_FALSE(entry.starts_with("PLIMO_LAUNCHER_ADDR=")) << entry;
  }
}

TEST_F(ReadConfigTest, DistributionFailureStillGivesACompleteRecord) {
  testing::StderrCapture stderrLog;
  std::shared_ptr<const Config> cfg = readConfig({"-debug"});
  stderrLog.Stop();
  ASSERT_TRUE(cfg);
  // Logged on standard error, as the service logger does not exist yet.
  std::vector<nlohmann::json> records = stderrLog.Records();
  // Exactly one record: the failed lookup is reported once and nothing else is logged, even with
  // -debug.
  ASSERT_EQ(records.size(), 1u) << stderrLog.Text();
  EXPECT_EQ(testing::TextField(records[0], "level"), "error");
  EXPECT_EQ(testing::TextField(records[0], "error"),
            "exec: \"lsb_release\": executable file not found in $PATH");
  EXPECT_EQ(cfg->Distr, "Astra Linux");
  EXPECT_EQ(cfg->SocketPath, "/tmp/plimo_launcher_service.s");
  EXPECT_TRUE(cfg->DebugEnable);
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
// matches the child's standard error. The leading "^" means that nothing, not even a log record,
// may come before the option error. The error strings go into the pattern unescaped, so they must
// stay free of regular expression characters.
TEST(ReadConfigDeathTest, BadOptionPrintsErrorAndUsageAndExits2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-debug", "-nope"}, "flag provided but not defined: -nope"},
      {{"-tls_off", "-tls_client_ca=/ca.pem"}, "-tls_client_ca cannot be used with -tls_off"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(readConfig(c.args), ::testing::ExitedWithCode(2),
                "^" + c.error + "\nUsage of plimo-launcher:\n  -addr string\n");
  }
}

TEST(ReadConfigDeathTest, HelpPrintsUsageAndExits0) {
  // "(.|\n)*" spans the options in between, so only the start and the end of the usage text are
  // fixed here.
  EXPECT_EXIT(readConfig({"-help"}), ::testing::ExitedWithCode(0),
              "^Usage of plimo-launcher:\n  -addr string\n(.|\n)*  -tls_off\n    \tdisable tls\n$");
}

// The name is searched for anywhere in the output, with exact case, and "RED OS" is tried before
// "Astra Linux": "Astra Linux built on RED OS" gives "RED OS". A non-zero exit status is an error
// even when the output names a known system.
TEST(GetDistrTest, FromLsbReleaseOutput) {
  FakeLsbRelease fake;
  EnvGuard path("PATH", fake.Dir());
  struct Case {
    std::string out;
    std::string status;
    std::string want;  // with an error, what ReadConfig falls back to
    std::string err;
  } cases[] = {
      {"RED OS release MUROM (7.3.4) (Astra Linux compatible)", "0", "RED OS", ""},
      {"Astra Linux built on RED OS", "0", "RED OS", ""},
      {"\"RED OS\"", "0", "RED OS", ""},
      {"Astra Linux 1.7 x86-64", "0", "Astra Linux", ""},
      {"Debian GNU/Linux 12 (bookworm)", "0", "Astra Linux", "unknown distr"},
      {"red os astra linux", "0", "Astra Linux", "unknown distr"},
      {"", "0", "Astra Linux", "unknown distr"},
      {"RED OS", "3", "Astra Linux", "exit status 3"},
  };
  for (const Case& c : cases) {
    EnvGuard out("FAKE_LSB_OUT", c.out);
    EnvGuard status("FAKE_LSB_STATUS", c.status);
    std::expected<std::string, Error> distr = getDistr();
    if (c.err.empty()) {
      ASSERT_TRUE(distr) << c.out << ": " << distr.error().Text();
      EXPECT_EQ(*distr, c.want) << c.out;
    } else {
      ASSERT_FALSE(distr) << c.out << ": " << *distr;
      EXPECT_EQ(distr.error().Text(), c.err) << c.out;
      testing::StderrCapture stderrLog;
      // getDistr returns only the error; the fallback name is put in by ReadConfig, hence the
      // second call.
      EXPECT_EQ(readConfig({})->Distr, c.want) << c.out;
    }
  }
}

TEST(GetDistrTest, MissingProgramIsAStartError) {
  testing::TempDir empty;
  EnvGuard path("PATH", empty.Path().string());
  std::expected<std::string, Error> distr = getDistr();
  ASSERT_FALSE(distr);
  EXPECT_EQ(distr.error().Text(), "exec: \"lsb_release\": executable file not found in $PATH");
}

}  // namespace
}  // namespace plimo::config
