/*
 * Checks how a command line becomes either a filled Options or a ParseStop, which carries a help
 * request or an error text. A table pairs argument lists with the expected result, and one loop
 * runs each row through ParseOptions and compares it twice: as text through show, then as values.
 * The rows share no state, so their order matters only to the reader. A second test compares the
 * whole usage text, so option names, wording and printed defaults have to change here together
 * with the parser.
 */
#include "config/options.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace plimo::config {
namespace {

// Turns either outcome into one line of text, so that a failed row prints two strings that can be
// compared by eye. A field added to Options appears in that message only once it is added to the
// format string here.
std::string show(const std::expected<Options, ParseStop>& r) {
  // Help is tested first, so an error text set beside it would not show up in this string; the
  // comparison of the values themselves in the table test doesn't go through this shortcut.
  if (!r) return r.error().help ? "help" : "error: " + r.error().error;
  // The {:?} format quotes and escapes strings: an empty address reads addr="" instead of
  // vanishing, and control characters can't break the line.
  return fmt::format(
      "addr={:?} socket={:?} debug={} fast_start={} sentry={} tls_off={} tls_cert={:?} "
      "tls_key={:?} tls_client_ca={:?} max_conns={} session_max_tasks={} "
      "session_max_memory={}",
      r->addr, r->socket, r->debug, r->fastStart, r->sentry, r->tlsOff, r->tlsCert, r->tlsKey,
      r->tlsClientCa, r->maxConns, r->sessionMaxTasks, r->sessionMaxMemory);
}

// Returns std::unexpected rather than a full std::expected, so a row can name just the error text
// and let it convert to the type of Case::want. The help member keeps its default.
std::unexpected<ParseStop> bad(std::string error) {
  return std::unexpected(ParseStop{.error = std::move(error)});
}

// Shared by the rows that expect help. It sets no error text, since asking for help is a stop but
// not a mistake.
const std::unexpected<ParseStop> kHelp(ParseStop{.help = true});

struct Case {
  // Arguments without the program name: the first element is already parsed as an option, and an
  // empty list means a bare start.
  std::vector<std::string> args;
  // A row names only the fields its arguments change; the others come from the defaults of
  // Options, so a side effect on an unrelated option fails the row too.
  std::expected<Options, ParseStop> want;
};

TEST(ParseOptionsTest, Table) {
  const Case cases[] = {
      // Defaults, spelled out: every other row relies on them.
      {{},
       Options{.addr = "0.0.0.0:7778",
               .socket = "/tmp/plimo_launcher_service.s",
               .debug = false,
               .fastStart = false,
               .sentry = false,
               .tlsOff = false,
               .tlsCert = "/etc/plimo-launcher/tls/server.crt",
               .tlsKey = "/etc/plimo-launcher/tls/server.key",
               .tlsClientCa = "",
               .maxConns = 512}},
      // One or two dashes; "=value" or the next argument.
      {{"-addr=127.0.0.1:8000"}, Options{.addr = "127.0.0.1:8000"}},
      {{"--addr=127.0.0.1:8000"}, Options{.addr = "127.0.0.1:8000"}},
      {{"-addr", "127.0.0.1:8000"}, Options{.addr = "127.0.0.1:8000"}},
      {{"--socket", "/run/s.sock"}, Options{.socket = "/run/s.sock"}},
      {{"-tls_cert=/c.pem", "--tls_key", "/k.pem"},
       Options{.tlsCert = "/c.pem", .tlsKey = "/k.pem"}},
      {{"-tls_client_ca", "/ca.pem"}, Options{.tlsClientCa = "/ca.pem"}},
      {{"--tls_client_ca=/ca.pem", "-tls_off=false"}, Options{.tlsClientCa = "/ca.pem"}},
      // The value is split at the first "=" only; the next argument is taken even with a dash.
      {{"-addr=a=b"}, Options{.addr = "a=b"}},
      {{"-addr", "-debug"}, Options{.addr = "-debug"}},
      // An empty value is a value.
      {{"-addr="}, Options{.addr = ""}},
      {{"-addr", ""}, Options{.addr = ""}},
      // Numbers: decimal, within the option's range.
      {{"-max_conns=200"}, Options{.maxConns = 200}},
      {{"-session_max_tasks=300"}, Options{.sessionMaxTasks = 300}},
      {{"-session_max_tasks", "0"}, Options{.sessionMaxTasks = 0}},
      {{"-session_max_memory=64"}, Options{.sessionMaxMemory = 64}},
      {{"--session_max_memory", "0"}, Options{.sessionMaxMemory = 0}},
      {{"-session_max_tasks=-1"},
       bad("invalid value \"-1\" for flag -session_max_tasks: value out of range [0, 4194304]")},
      {{"-session_max_memory=1e3"},
       bad("invalid value \"1e3\" for flag -session_max_memory: parse error")},
      {{"--max_conns", "1"}, Options{.maxConns = 1}},
      {{"-max_conns=1000000"}, Options{.maxConns = 1'000'000}},
      {{"-max_conns=0"},
       bad("invalid value \"0\" for flag -max_conns: value out of range [1, 1000000]")},
      {{"-max_conns=-5"},
       bad("invalid value \"-5\" for flag -max_conns: value out of range [1, 1000000]")},
      {{"-max_conns=99999999999999999999"},
       bad("invalid value \"99999999999999999999\" for flag -max_conns: value out of range [1, "
           "1000000]")},
      {{"-max_conns=12x"}, bad("invalid value \"12x\" for flag -max_conns: parse error")},
      {{"-max_conns="}, bad("invalid value \"\" for flag -max_conns: parse error")},
      {{"-max_conns=+3"}, bad("invalid value \"+3\" for flag -max_conns: parse error")},
      {{"-max_conns"}, bad("flag needs an argument: -max_conns")},
      // The last occurrence wins.
      {{"-socket=/a", "-socket=/b"}, Options{.socket = "/b"}},
      // Switches.
      {{"-debug", "--sentry", "-tls_off"}, Options{.debug = true, .sentry = true, .tlsOff = true}},
      {{"-debug=true", "-sentry=1", "-tls_off=T"},
       Options{.debug = true, .sentry = true, .tlsOff = true}},
      {{"-debug=TRUE", "-sentry=True", "-tls_off=t"},
       Options{.debug = true, .sentry = true, .tlsOff = true}},
      {{"-debug", "-debug=false"}, Options{}},
      {{"-fast_start"}, Options{.fastStart = true}},
      {{"--fast_start=false"}, Options{}},
      {{"-debug", "-sentry", "-tls_off", "-debug=0", "-sentry=f", "-tls_off=F"}, Options{}},
      {{"-debug", "-sentry", "-debug=FALSE", "-sentry=False"}, Options{}},
      // A switch never takes the next argument: "false" is the first non-option.
      {{"-debug", "false", "-sentry"}, Options{.debug = true}},
      // Parsing stops at a non-option, a lone "-" and after "--"; the rest is ignored.
      {{"-addr=:1", "run", "-socket=/x"}, Options{.addr = ":1"}},
      {{"-addr=:1", "--", "-socket=/x"}, Options{.addr = ":1"}},
      {{"-", "-debug"}, Options{}},
      {{"run", "-nope", "---"}, Options{}},
      {{"--", "-h"}, Options{}},
      // Bad command lines.
      {{"-x"}, bad("flag provided but not defined: -x")},
      {{"--x=1"}, bad("flag provided but not defined: -x")},
      {{"-Debug"}, bad("flag provided but not defined: -Debug")},
      {{"-debug", "-nope", "-h"}, bad("flag provided but not defined: -nope")},
      {{"-addr"}, bad("flag needs an argument: -addr")},
      {{"-debug", "--tls_key"}, bad("flag needs an argument: -tls_key")},
      {{"-debug=x"}, bad("invalid boolean value \"x\" for -debug: parse error")},
      {{"-tls_off="}, bad("invalid boolean value \"\" for -tls_off: parse error")},
      {{"-sentry=yes"}, bad("invalid boolean value \"yes\" for -sentry: parse error")},
      {{"-sentry=tRUE"}, bad("invalid boolean value \"tRUE\" for -sentry: parse error")},
      {{"-debug=\"a\\\n\x01"},
       bad("invalid boolean value \"\\\"a\\\\\\n\\x01\" for -debug: parse error")},
      {{"-debug=\xff\xc2\x85\xc3\xa9"},
       bad("invalid boolean value \"\\xff\\u0085\xc3\xa9\" for -debug: parse error")},
      {{"---x"}, bad("bad flag syntax: ---x")},
      // A client CA needs TLS, whichever comes first; the last tls_off counts, and an empty
      // file name asks for no client certificate.
      {{"-tls_off", "-tls_client_ca=/ca.pem"}, bad("-tls_client_ca cannot be used with -tls_off")},
      {{"-tls_client_ca", "/ca.pem", "-tls_off"},
       bad("-tls_client_ca cannot be used with -tls_off")},
      {{"-tls_off", "-tls_client_ca=/ca.pem", "-tls_off=false"}, Options{.tlsClientCa = "/ca.pem"}},
      {{"-tls_client_ca=/ca.pem", "-tls_off", "-tls_client_ca="}, Options{.tlsOff = true}},
      {{"-=x"}, bad("bad flag syntax: -=x")},
      {{"--=x"}, bad("bad flag syntax: --=x")},
      // Help, which is not an option of its own.
      {{"-h"}, kHelp},
      {{"-help"}, kHelp},
      {{"--help"}, kHelp},
      {{"--h"}, kHelp},
      {{"-debug", "-h", "-nope"}, kHelp},
  };
  // EXPECT rather than ASSERT inside the loop lets the remaining rows run after a mismatch, so one
  // run shows every broken row.
  for (const Case& c : cases) {
    std::expected<Options, ParseStop> got = ParseOptions(c.args);
    // The arguments are joined with spaces for the message only; an empty argument, as in
    // {"-addr", ""}, shows as nothing but a trailing space.
    EXPECT_EQ(show(got), show(c.want)) << "args: " << fmt::format("{}", fmt::join(c.args, " "));
    // Compares through the types' own equality, which can catch a difference that show leaves out
    // of its text.
    EXPECT_EQ(got, c.want);
  }
}

// Order is by plain name, so -session_max_memory precedes -session_max_tasks and both precede
// -socket. String defaults are quoted and numbers are not; switches show neither a type nor a
// default, and -tls_client_ca, empty by default, explains the unset case in words. The help
// options aren't listed. Each description starts on its own line after four spaces and a tab, and
// the exact match covers that whitespace too.
TEST(ParseOptionsTest, UsageListsEveryOptionInNameOrderWithItsDefault) {
  EXPECT_EQ(Usage(),
            "Usage of plimo-launcher:\n"
            "  -addr string\n"
            "    \tservice startup address (default \"0.0.0.0:7778\")\n"
            "  -debug\n"
            "    \tenables the debug logging level\n"
            "  -fast_start\n"
            "    \tstart session programs as soon as each is ready instead of after fixed pauses\n"
            "  -max_conns int\n"
            "    \topen HTTP connections at most; at the bound the one longest without a request "
            "in progress is closed for a new one (default 512)\n"
            "  -sentry\n"
            "    \tincludes sentry\n"
            "  -session_max_memory int\n"
            "    \tmemory of one session at most, in MiB; 0: no limit (default 8192)\n"
            "  -session_max_tasks int\n"
            "    \tprocesses and threads of one session at most; 0: no limit (default 4096)\n"
            "  -socket string\n"
            "    \tserver socket path (default \"/tmp/plimo_launcher_service.s\")\n"
            "  -tls_cert string\n"
            "    \tpath of the PEM certificate chain of the HTTPS server (default "
            "\"/etc/plimo-launcher/tls/server.crt\")\n"
            "  -tls_client_ca string\n"
            "    \tpath of the PEM CA certificates a TLS client's certificate must chain to; "
            "unset, any client may connect\n"
            "  -tls_key string\n"
            "    \tpath of the PEM private key of the HTTPS server (default "
            "\"/etc/plimo-launcher/tls/server.key\")\n"
            "  -tls_off\n"
            "    \tdisable tls\n");
}

}  // namespace
}  // namespace plimo::config
