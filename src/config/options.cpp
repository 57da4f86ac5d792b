/*
 * Parses a command line against one table, in which each row ties an option's name to a member of
 * Options through a pointer to member. The type of that pointer decides whether ParseOptions reads
 * a string, a switch or a number, and how Usage labels the option. ParseOptions starts from the
 * defaults, overwrites members as it walks the arguments, and gives up at the first error. Usage
 * walks the same table and takes the defaults from a fresh Options, so a new option needs a member
 * and a row here, with no change to either function.
 */
#include "config/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "runtime/text.h"

namespace plimo::config {
namespace {

using Number = std::int64_t Options::*;

struct Def {
  std::string_view name;
  std::string_view help;
  std::variant<std::string Options::*, bool Options::*, Number> field;
  // Both ends are inclusive. A number row that leaves them out would accept only 0.
  std::int64_t min = 0;  // a number option's range
  std::int64_t max = 0;
};

// In name order: the usage summary lists them as they stand here.
constexpr Def kDefs[] = {
    {"addr", "service startup address", &Options::addr},
    {"debug", "enables the debug logging level", &Options::debug},
    {"fast_start", "start session programs as soon as each is ready instead of after fixed pauses",
     &Options::fastStart},
    {"max_conns",
     "open HTTP connections at most; at the bound the one longest without a request in progress "
     "is closed for a new one",
     &Options::maxConns, 1, 1'000'000},
    {"sentry", "includes sentry", &Options::sentry},
    {"session_max_memory", "memory of one session at most, in MiB; 0: no limit",
     &Options::sessionMaxMemory, 0, 1LL << 30},
    {"session_max_tasks", "processes and threads of one session at most; 0: no limit",
     &Options::sessionMaxTasks, 0, 4'194'304},
    {"socket", "server socket path", &Options::socket},
    {"tls_cert", "path of the PEM certificate chain of the HTTPS server", &Options::tlsCert},
    {"tls_client_ca",
     "path of the PEM CA certificates a TLS client's certificate must chain to; unset, any client "
     "may connect",
     &Options::tlsClientCa},
    {"tls_key", "path of the PEM private key of the HTTPS server", &Options::tlsKey},
    {"tls_off", "disable tls", &Options::tlsOff},
};

const Def* findDef(std::string_view name) {
  for (const Def& def : kDefs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// The spellings strconv.ParseBool accepts, and no others.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Leaves help false, which is how the caller tells an error from a request for the usage.
std::unexpected<ParseStop> fail(std::string error) {
  return std::unexpected(ParseStop{.error = std::move(error)});
}

}  // namespace

std::expected<Options, ParseStop> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    // Must come before the dashes are stripped: "--" would leave an empty name and be refused as
    // bad syntax.
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    // From here on i is the argument after the option, the one a separate value is taken from.
    ++i;

    // Unset differs from empty: "-socket=" sets an empty string, while "-socket" takes the next
    // argument.
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-addr=a=b" gives addr the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Def* def = findDef(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(ParseStop{.help = true});
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }

    if (const auto* flag = std::get_if<bool Options::*>(&def->field)) {
      // A switch never takes the next argument: "-debug false" leaves debug on and stops at
      // "false".
      bool on = true;
      if (value) {
        std::optional<bool> parsed = parseBool(*value);
        if (!parsed) {
          return fail(
              fmt::format("invalid boolean value {} for -{}: parse error", GoQuote(*value), name));
        }
        on = *parsed;
      }
      opts.** flag = on;
      continue;
    }

    if (!value) {
      if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like: "-addr -debug" sets addr to "-debug"
      // and leaves debug off.
      value = args[i++];
    }
    if (const auto* number = std::get_if<Number>(&def->field)) {
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
      // The range is tested before leftover characters: for max_conns "0x" stops at x with n = 0
      // and is reported as out of range, while "5x" passes here and is a parse error below.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && (n < def->min || n > def->max))) {
        return fail(fmt::format("invalid value {} for flag -{}: value out of range [{}, {}]",
                                GoQuote(*value), name, def->min, def->max));
      }
      // Catches text with no leading digits, such as "" or "+5", and digits followed by anything
      // else.
      if (ec != std::errc() || end != value->data() + value->size()) {
        return fail(fmt::format("invalid value {} for flag -{}: parse error", GoQuote(*value), name));
      }
      opts.**number = n;
      continue;
    }
    opts.*std::get<std::string Options::*>(def->field) = std::string(*value);
  }
  // Checked after the loop because the two options may come in either order.
  if (opts.tlsOff && !opts.tlsClientCa.empty()) {
    return fail("-tls_client_ca cannot be used with -tls_off");
  }
  return opts;
}

const std::string& Usage() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::string text = [] {
    const Options defaults;
    std::string out = "Usage of plimo-launcher:\n";
    for (const Def& def : kDefs) {
      const auto* field = std::get_if<std::string Options::*>(&def.field);
      const auto* number = std::get_if<Number>(&def.field);
      out += fmt::format("  -{}{}\n    \t{}", def.name, field ? " string" : number ? " int" : "",
                         def.help);
      if (field && !(defaults.*(*field)).empty()) {
        out += fmt::format(" (default {})", GoQuote(defaults.*(*field)));
      }
      if (number) out += fmt::format(" (default {})", defaults.**number);
      out += '\n';
    }
    return out;
  }();
  return text;
}

}  // namespace plimo::config
