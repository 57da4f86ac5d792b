#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace plimo {

/// The length of the valid UTF-8 sequence at the start of `s`: 1 for an ASCII byte, 2 to 4
/// for a well-formed multi-byte sequence, 0 when `s` is empty or does not start with one
/// (stray continuation bytes, 0xC0, 0xC1 and 0xF5..0xFF, truncated sequences, overlong forms,
/// surrogates and code points past U+10FFFF).
size_t Utf8SequenceLength(std::string_view s);

/// Whether `s` holds a C0 control byte (below 0x20, NUL included) or DEL: what a name that
/// reaches a C string, a command line or a log line must not hold.
bool HasControlByte(std::string_view s);

/// The words of `s`: the runs of characters between white space, where white space is any
/// Unicode White_Space character (blanks, tabs, line ends, NEL, no-break and the wide spaces).
/// No quoting: quotes are ordinary characters. Invalid UTF-8 bytes count as word characters.
std::vector<std::string> SplitFields(std::string_view s);

/// `s` double-quoted with the escapes Go's %q verb uses: C escapes, \xNN for other control
/// bytes, DEL and bytes that are not valid UTF-8, \u00NN for the C1 controls; other valid
/// UTF-8 stays as it is.
std::string GoQuote(std::string_view s);

/// Appends `s` as a JSON string that is safe inside HTML: <, > and & as \u00NN, no raw
/// U+2028/U+2029, and \ufffd for every byte that is not valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

/// `t` in the local zone as 2006-01-02T15:04:05+07:00, with Z for a zero offset.
std::string LocalTimeStamp(std::time_t t);

/// `t` as an HTTP Date header value: Mon, 02 Jan 2006 15:04:05 GMT.
std::string HttpDate(std::time_t t);

/// The text of the current second, for texts written many times a second (a log time stamp,
/// a Date header): `make` runs again only when the second or the local zone's offset has
/// changed since. Not for sharing between threads: keep one per thread.
class SecondText {
 public:
  explicit SecondText(std::string (*make)(std::time_t)) : make_(make) {}
  const std::string& Now();

 private:
  std::string (*make_)(std::time_t);
  std::time_t madeAt_ = -1;
  long madeIn_ = 0;  // the zone's offset (::timezone) it was made in
  std::string text_;
};

}  // namespace plimo
