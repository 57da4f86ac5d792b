/*
 * Turns the server's rate-limit headers into a wait in whole seconds. EventRateLimit cuts its
 * header into entries at commas and each entry into fields at colons, while RetryAfter reads its
 * whole header as one number. Both use the same number parser, and an entry whose number it
 * rejects is skipped without voiding the others.
 */
#include "sentry/rate_limit.h"

#include <charconv>

namespace plimo::sentry {
namespace {

// HTTP's optional whitespace: spaces and tabs only.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits off the text before `sep` and leaves the rest in `s`.
std::string_view next(std::string_view& s, char sep) {
  size_t at = s.find(sep);
  std::string_view head = s.substr(0, at);
  // Without the npos case, `at + 1` would wrap to 0 and leave `s` unchanged, so the callers' loops
  // would not end.
  s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  return head;
}

std::optional<std::chrono::seconds> seconds(std::string_view text) {
  text = trimOws(text);
  // Fractions are allowed; the wait is rounded up to a whole second.
  std::string_view whole = text.substr(0, text.find('.'));
  long long value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (whole.empty() || ec != std::errc() || end != whole.data() + whole.size() || value < 0) {
    return std::nullopt;
  }
  // One non-zero digit is enough to round up: "1.5" gives 2, while "2.00" stays 2.
  if (whole.size() < text.size()) {
    std::string_view fraction = text.substr(whole.size() + 1);
    for (char c : fraction) {
      if (c < '0' || c > '9') return std::nullopt;
      if (c != '0') {
        ++value;
        break;
      }
    }
  }
  return std::chrono::seconds(value);
}

}  // namespace

std::optional<std::chrono::seconds> EventRateLimit(std::string_view header) {
  std::optional<std::chrono::seconds> longest;
  while (!header.empty()) {
    std::string_view entry = trimOws(next(header, ','));
    if (entry.empty()) continue;
    std::optional<std::chrono::seconds> wait = seconds(next(entry, ':'));
    if (!wait) continue;
    std::string_view categories = next(entry, ':');
    // An empty category list covers everything: "60:error, 2700::organization" yields 2700, but
    // "60:default" yields nothing.
    bool covers = trimOws(categories).empty();
    while (!covers && !categories.empty()) {
      covers = trimOws(next(categories, ';')) == "error";
    }
    if (covers && (!longest || *wait > *longest)) longest = wait;
  }
  return longest;
}

std::optional<std::chrono::seconds> RetryAfter(std::string_view header) { return seconds(header); }

}  // namespace plimo::sentry
