#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <streambuf>
#include <string>
#include <string_view>

#include "runtime/error.h"

// Small pieces shared by the request-body readers: finding one JSON value in a longer text and
// turning the JSON library's failures into errors that never echo the input.
namespace plimo::models {

/// The text of the first JSON value in `input`, without the white space before it; what
/// follows it is never looked at. Errors: "EOF" when `input` holds nothing but white space,
/// "unexpected EOF" when the value is cut short, else the syntax error and where it is.
std::expected<std::string_view, Error> FirstJSONValue(std::string_view input);

/// A read-only stream over a text that tells how far the reader has got, so that a member's
/// raw text can be cut out of the input while the library reads it.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());  // never written through: no put area
    setg(p, p, p + text.size());
  }
  /// Bytes handed to the reader so far.
  size_t Pos() const { return static_cast<size_t>(gptr() - eback()); }
};

/// The index of the first byte at or after `at` that is not JSON white space.
size_t SkipSpace(std::string_view text, size_t at);

/// The end of the number literal that starts at `at`.
size_t NumberEnd(std::string_view text, size_t at);

/// A failure of the JSON library at byte `position` (1-based, as it counts) as an error that
/// keeps the library's reason but drops the text it read, which may be a password. A failure
/// past the end of `input` is `eofText`.
Error JSONSyntaxError(std::string_view input, size_t position, const std::string& lastToken,
                      const std::exception& ex, std::string_view eofText);

}  // namespace plimo::models
