// Feeds arbitrary bytes to the parser of cvt's output and compares it with a plain reading of
// the text: the first line that starts with "Modeline" and has a name and timings gives the
// mode, its name and timing fields taken whole and joined by single blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "utils/xorgconfig/common.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::optional<plimo::xorgconfig::Modeline> expected(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("Modeline")) continue;
    std::vector<std::string> words(1);
    for (char c : line) {
      if (!isBlank(c)) {
        words.back() += c;
      } else if (!words.back().empty()) {
        words.emplace_back();
      }
    }
    if (words.back().empty()) words.pop_back();
    if (words.size() < 3) continue;
    plimo::xorgconfig::Modeline mode{.Name = words[1]};
    for (size_t i = 2; i < words.size(); ++i) mode.Data += (i > 2 ? " " : "") + words[i];
    return mode;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto got = plimo::xorgconfig::parseModeline(input);
  const std::optional<plimo::xorgconfig::Modeline> want = expected(input);
  if (!want) {
    check(!got && plimo::Is(got.error(), plimo::xorgconfig::ErrParseModeline));
  } else {
    check(got && got->Name == want->Name && got->Data == want->Data);
  }

  const std::string stripped = plimo::xorgconfig::stripQuotes(input);
  check(stripped.empty() || (stripped.front() != '"' && stripped.back() != '"'));
  check(input.find(stripped) != std::string_view::npos);
  return 0;
}
