#include "domain/models/json_reader.h"

#include <istream>
#include <nlohmann/json.hpp>

namespace plimo::models {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds where the first value ends; the values themselves are not kept.
class ValueSkipper {
 public:
  using json = nlohmann::json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) {
    error_ = JSONSyntaxError(input_, position, lastToken, ex, "unexpected EOF");
    return false;
  }

  explicit ValueSkipper(std::string_view input) : input_(input) {}
  const Error& Failure() const { return error_; }

 private:
  std::string_view input_;
  Error error_;
};

}  // namespace

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

size_t NumberEnd(std::string_view text, size_t at) {
  constexpr std::string_view kNumberBytes = "+-.0123456789eE";
  while (at < text.size() && kNumberBytes.find(text[at]) != std::string_view::npos) ++at;
  return at;
}

Error JSONSyntaxError(std::string_view input, size_t position, const std::string& lastToken,
                      const std::exception& ex, std::string_view eofText) {
  // The library counts the end of input as one more byte read.
  if (position > input.size()) return New(std::string(eofText));
  std::string reason = ex.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error ..."
  if (reason.starts_with('[')) {
    size_t close = reason.find("] ");
    if (close != std::string::npos) reason.erase(0, close + 2);
  }
  if (reason.starts_with("parse error")) {
    size_t colon = reason.find(": ");
    if (colon != std::string::npos) reason.erase(0, colon + 2);
  }
  if (reason.starts_with("syntax error ")) reason.erase(0, 13);
  // The text the library read can be part of a password: cut it out.
  const std::string echo = "; last read: '" + lastToken + "'";
  if (size_t at = reason.find(echo); at != std::string::npos) reason.erase(at, echo.size());
  return Errorf("invalid JSON at byte {}: {}", position, reason);
}

std::expected<std::string_view, Error> FirstJSONValue(std::string_view input) {
  const size_t start = SkipSpace(input, 0);
  if (start == input.size()) return std::unexpected(New("EOF"));
  ViewBuf buf(input);
  std::istream in(&buf);
  ValueSkipper skipper(input);
  // Not strict: the reader stops after the first value and leaves the rest alone.
  if (!nlohmann::json::sax_parse(in, &skipper, nlohmann::json::input_format_t::json,
                                 /*strict=*/false)) {
    return std::unexpected(skipper.Failure());
  }
  size_t end = buf.Pos();
  // The reader needs one byte past a number to see its end.
  const char first = input[start];
  if (first == '-' || (first >= '0' && first <= '9')) end = NumberEnd(input, start);
  return input.substr(start, end - start);
}

}  // namespace plimo::models
