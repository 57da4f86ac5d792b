/*
 * Splits a Sentry DSN into its parts, and builds the envelope URL, a form without the secret and
 * the auth header from them. ParseDsn works through views of the input from the scheme to the
 * path, and the first bad part ends it with an error. The Dsn methods join the fields without any
 * escaping, so they depend on the character checks made while parsing.
 */
#include "sentry/dsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace plimo::sentry {
namespace {

std::unexpected<Error> invalid(std::string_view why) {
  return std::unexpected(Errorf("sentry: invalid dsn: {}", why));
}

bool allOf(std::string_view text, bool (*pred)(char)) {
  return std::all_of(text.begin(), text.end(), pred);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: isalnum is undefined for negative values other than EOF, and a plain char may
// be negative from 0x80 up.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Keys end up in an HTTP header: anything beyond these could split or forge it.
bool isKeyChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; }
bool isHostChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; }
bool isIpv6Char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}
// The percent sign is not among these, so a path prefix with percent escapes is refused.
bool isSegmentChar(char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<Dsn, Error> ParseDsn(std::string_view text) {
  text = trim(text);
  Dsn dsn;

  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("missing scheme");
  dsn.scheme = text.substr(0, sep);
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    // Text before the separator is repeated in the error only when it is all letters and digits;
    // anything else counts as no scheme.
    if (!allOf(dsn.scheme, isAlnum)) return invalid("missing scheme");
    return invalid("unsupported scheme \"" + dsn.scheme + "\"");
  }

  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));  // a query or fragment means nothing here
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  // The last @ splits, so an earlier one stays in the userinfo and fails the key check: a@b@host
  // is an invalid public key.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("missing public key");
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);

  size_t colon = userinfo.find(':');
  std::string_view key = userinfo.substr(0, colon);
  if (key.empty()) return invalid("missing public key");
  if (!allOf(key, isKeyChar)) return invalid("invalid public key");
  dsn.publicKey = key;
  if (colon != std::string_view::npos) {
    std::string_view secret = userinfo.substr(colon + 1);
    // A colon promises a secret: a key followed by a colon and nothing more is refused, while a
    // key alone is accepted.
    if (secret.empty() || !allOf(secret, isKeyChar)) return invalid("invalid secret key");
    dsn.secret = secret;
  }

  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  // Brackets enclose an IPv6 address, whose own colons would otherwise be taken for the start of
  // the port.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close == 1) return invalid("invalid host");
    // The brackets stay part of the host, so that a port can be put behind it again when the URL
    // is built.
    host = hostport.substr(0, close + 1);
    if (!allOf(host.substr(1, host.size() - 2), isIpv6Char)) return invalid("invalid host");
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("invalid host");
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    size_t pc = hostport.find(':');
    host = hostport.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = hostport.substr(pc + 1);
      hasPort = true;
    }
    if (!allOf(host, isHostChar)) return invalid("invalid host");
  }
  if (host.empty()) return invalid("missing host");
  dsn.host = host;
  if (hasPort) {
    int number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars takes a minus sign and stops quietly at the first character that is no digit,
    // hence the checks on the text as well as the value. 80x fails on its characters, 70000 on the
    // range, and a number too big for an int on ec.
    if (port.empty() || !allOf(port, isDigit) || ec != std::errc() ||
        end != port.data() + port.size() || number < 1 || number > 65535) {
      return invalid("invalid port");
    }
    dsn.port = port;
  }

  // The project id follows the last slash: /a/b/42 gives project 42 and prefix /a/b, and /42 an
  // empty prefix. A trailing slash leaves the id empty and is refused.
  size_t last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? "" : path.substr(last + 1);
  if (project.empty()) return invalid("missing project id");
  if (!allOf(project, isDigit)) return invalid("invalid project id");
  dsn.projectId = project;
  // `last` is a real position here, because a path without a slash has already returned for its
  // empty project id.
  std::string_view prefix = path.substr(0, last);
  if (!allOf(prefix, [](char c) { return c == '/' || isSegmentChar(c); })) {
    return invalid("invalid path");
  }
  dsn.pathPrefix = prefix;
  return dsn;
}

std::string Dsn::EnvelopeUrl() const {
  std::string url = scheme + "://" + host;
  if (!port.empty()) url += ":" + port;
  // Prefix /a and project 42 give the path /a/api/42/envelope/.
  return url + pathPrefix + "/api/" + projectId + "/envelope/";
}

// Rebuilt from the parsed fields with the secret left out; the scheme is in lower case and a query
// or fragment is gone.
std::string Dsn::Public() const {
  std::string text = scheme + "://" + publicKey + "@" + host;
  if (!port.empty()) text += ":" + port;
  return text + pathPrefix + "/" + projectId;
}

std::string Dsn::AuthHeader(std::string_view client) const {
  std::string value = "Sentry sentry_version=7, sentry_client=";
  value += client;
  value += ", sentry_key=" + publicKey;
  // A parsed DSN has an empty secret only when it had none, and the field is then left out
  // altogether.
  if (!secret.empty()) value += ", sentry_secret=" + secret;
  return value;
}

}  // namespace plimo::sentry
