#include "config/options.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <variant>

namespace plimo::config {
namespace {

struct Def {
  std::string_view name;
  std::string_view help;
  std::variant<std::string Options::*, bool Options::*> field;
};

// In name order: the usage summary lists them as they stand here.
constexpr Def kDefs[] = {
    {"addr", "service startup address", &Options::addr},
    {"debug", "enables the debug logging level", &Options::debug},
    {"sentry", "includes sentry", &Options::sentry},
    {"socket", "server socket path", &Options::socket},
    {"tls_cert", "path of the PEM certificate chain of the HTTPS server", &Options::tls_cert},
    {"tls_key", "path of the PEM private key of the HTTPS server", &Options::tls_key},
    {"tls_off", "disable tls", &Options::tls_off},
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

// Length of the valid UTF-8 sequence at the start of s, 0 when it is not one.
size_t utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms, surrogates and code points past U+10FFFF.
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

// A double-quoted text with the escapes Go's %q verb uses for the texts an operator may type.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(s.substr(i));
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        // The C1 control characters U+0080..U+009F.
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
        i += 2;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::unexpected<ParseStop> fail(std::string error) {
  return std::unexpected(ParseStop{.error = std::move(error)});
}

}  // namespace

std::expected<Options, ParseStop> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;

    std::optional<std::string_view> value;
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
              fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), name));
        }
        on = *parsed;
      }
      opts.** flag = on;
      continue;
    }

    if (!value) {
      if (i == args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    opts.*std::get<std::string Options::*>(def->field) = std::string(*value);
  }
  return opts;
}

const std::string& Usage() {
  static const std::string text = [] {
    const Options defaults;
    std::string out = "Usage of plimo-launcher:\n";
    for (const Def& def : kDefs) {
      const auto* field = std::get_if<std::string Options::*>(&def.field);
      out += fmt::format("  -{}{}\n    \t{}", def.name, field ? " string" : "", def.help);
      if (field && !(defaults.*(*field)).empty()) {
        out += fmt::format(" (default {})", quote(defaults.*(*field)));
      }
      out += '\n';
    }
    return out;
  }();
  return text;
}

}  // namespace plimo::config
