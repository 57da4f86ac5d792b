/*
 * Checks, splits and quotes byte strings that may hold invalid UTF-8, and formats times as text.
 * Utf8SequenceLength decides what counts as one character: the quoting loop and SplitFields step
 * by its answer and take a single byte when it is 0, so they always advance. GoQuote and
 * AppendJsonString share that loop and differ only in the Style they pass. SecondText keeps the
 * text its maker last returned and the second and zone it belongs to.
 */
#include "runtime/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace plimo {
namespace {

enum class Style { Go, Json };

// The one-letter escapes; Go's %q has two more than JSON.
const char* shortEscape(unsigned char c, Style style) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\a':
      return style == Style::Go ? "\\a" : nullptr;
    case '\v':
      return style == Style::Go ? "\\v" : nullptr;
    default:
      return nullptr;
  }
}

void appendQuoted(std::string& out, std::string_view s, Style style) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s.substr(i));
      const std::string_view seq = s.substr(i, n);
      if (n == 0) {
        // Only the offending byte is consumed, so valid text right after it is still recognised:
        // 0xFF followed by A gives \xffA in Go style.
        out += style == Style::Go ? fmt::format("\\x{:02x}", c) : "\\ufffd";
        ++i;
        continue;
      }
      if (style == Style::Go && n == 2 && c == 0xC2 &&
          static_cast<unsigned char>(s[i + 1]) < 0xA0) {
        // The C1 control characters U+0080..U+009F.
        out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      } else if (style == Style::Json && (seq == "\u2028" || seq == "\u2029")) {
        // Line and paragraph separators break JavaScript string literals.
        out += seq == "\u2028" ? "\\u2028" : "\\u2029";
      } else {
        out.append(seq);
      }
      i += n;
      continue;
    }
    if (const char* esc = shortEscape(c, style)) {
      out += esc;
    } else if (style == Style::Go && (c < 0x20 || c == 0x7F)) {
      out += fmt::format("\\x{:02x}", c);
    } else if (style == Style::Json && (c < 0x20 || c == '<' || c == '>' || c == '&')) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

std::string strftimeText(const std::tm& tm, const char* format) {
  char buf[64];
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified; building
  // from the count gives an empty string in that case.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a truncated sequence yields false without reading past the
  // end.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form of a code point under U+0800;
    // after ED one above 9F would be a surrogate, from U+D800.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // The same idea for four bytes: F0 needs 90 or more to reach U+10000, and F4 at most 8F to
    // stay within U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

namespace {

// Whether the code point is Unicode White_Space.
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point of the valid sequence of `len` bytes at the start of `s`.
char32_t decodeUtf8(std::string_view s, size_t len) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      // Each continuation byte adds its low six bits: E2 80 A8 gives 0x2000 | 0 | 0x28, which is
      // U+2028.
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> fields;
  std::string word;
  bool inWord = false;
  while (!s.empty()) {
    const size_t len = Utf8SequenceLength(s);
    const size_t take = len == 0 ? 1 : len;
    if (len != 0 && isUnicodeSpace(decodeUtf8(s, len))) {
      if (inWord) fields.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
      inWord = false;
    } else {
      word.append(s.substr(0, take));
      inWord = true;
    }
    s.remove_prefix(take);
  }
  // The last word has no white space after it to push it.
  if (inWord) fields.push_back(std::move(word));
  return fields;
}

std::string GoQuote(std::string_view s) {
  std::string out;
  appendQuoted(out, s, Style::Go);
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) { appendQuoted(out, s, Style::Json); }

std::string LocalTimeStamp(std::time_t t) {
  std::tm tm{};
  // Cannot fail for a time the clock gave: its year fits in an int.
  (void)::localtime_r(&t, &tm);
  const std::string stamp = strftimeText(tm, "%Y-%m-%dT%H:%M:%S");
  long off = tm.tm_gmtoff;
  if (off == 0) return stamp + "Z";
  // The sign is taken off before the division, which would otherwise make both hours and minutes
  // negative: -12600 seconds becomes -03:30.
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, off / 3600, (off % 3600) / 60);
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  (void)::gmtime_r(&t, &tm);  // as above
  return strftimeText(tm, "%a, %d %b %Y %H:%M:%S GMT");
}

const std::string& SecondText::Now() {
  const std::time_t now = std::time(nullptr);
  // A tzset to another zone changes ::timezone: a local stamp of the same second differs.
  if (now != madeAt_ || ::timezone != madeIn_) {
    // The keys are updated after the text, so if the maker throws, the next call tries again.
    text_ = make_(now);
    madeAt_ = now;
    madeIn_ = ::timezone;
  }
  return text_;
}

}  // namespace plimo
