#include "runtime/text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/time_zone.h"

namespace plimo {
namespace {

TEST(Utf8SequenceLengthTest, ValidSequencesOnly) {
  struct Case {
    std::string_view bytes;
    size_t length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"\x7f", 1},
      {"\xc3\xa9rest", 2},  // only the first sequence counts
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xe0\xa0\x80", 3},
      {"\xed\x9f\xbf", 3},
      {"\xef\xbf\xbf", 3},
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      // Stray continuation bytes and the leads that are never valid.
      {"\x80", 0},
      {"\xbf", 0},
      {"\xc0\xaf", 0},
      {"\xc1\xbf", 0},
      {"\xf5\x80\x80\x80", 0},
      {"\xf8\x80\x80", 0},  // was taken for a three-byte sequence by one old copy
      {"\xff", 0},
      // Truncated or broken by a byte that does not continue it.
      {"\xc2", 0},
      {"\xc2\x41", 0},
      {"\xe2\x82", 0},
      {"\xe2\x82\x41", 0},
      {"\xf0\x90\x80", 0},
      // Overlong forms, surrogates, past U+10FFFF.
      {"\xe0\x9f\xbf", 0},
      {"\xed\xa0\x80", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xf4\x90\x80\x80", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.bytes), c.length) << ::testing::PrintToString(c.bytes);
  }
}

struct QuoteCase {
  std::string_view in;
  std::string_view go;
  std::string_view json;
};

// The two quotings side by side: where they part is what each caller relies on.
const QuoteCase kQuoteCases[] = {
    {"", R"("")", R"("")"},
    {"plain text 1", R"("plain text 1")", R"("plain text 1")"},
    {"\"\\", R"("\"\\")", R"("\"\\")"},
    {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
    {"\a\v", R"("\a\v")", R"("\u0007\u000b")"},
    {"\x01\x1f", R"("\x01\x1f")", R"("\u0001\u001f")"},
    {"\x7f", R"("\x7f")", "\"\x7f\""},
    {"<a & b>", R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
    {"\xc3\xa9\xd1\x84", "\"\xc3\xa9\xd1\x84\"", "\"\xc3\xa9\xd1\x84\""},
    {"\xc2\x85", R"("\u0085")", "\"\xc2\x85\""},
    {"\xc2\xa0", "\"\xc2\xa0\"", "\"\xc2\xa0\""},
    {"\u2028\u2029", "\"\u2028\u2029\"", R"("\u2028\u2029")"},
    {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
    // Invalid UTF-8: one escape per bad byte, and the valid text after it stays.
    {"\xff|\xc3\xa9", "\"\\xff|\xc3\xa9\"", "\"\\ufffd|\xc3\xa9\""},
    {"\xe2\x82", R"("\xe2\x82")", R"("\ufffd\ufffd")"},
    {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\ufffd\ufffd\ufffd")"},
    {"\xf8\x80\x80", R"("\xf8\x80\x80")", R"("\ufffd\ufffd\ufffd")"},
};

TEST(SplitFieldsTest, WordsBetweenAnyUnicodeWhiteSpace) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"xterm", {"xterm"}},
      {"  xterm   -fa  Mono ", {"xterm", "-fa", "Mono"}},
      {"xterm\t-e\ntop", {"xterm", "-e", "top"}},
      // No quoting: quotes and backslashes are ordinary characters.
      {"sh -c 'echo hi'", {"sh", "-c", "'echo", "hi'"}},
      {"a\\ b", {"a\\", "b"}},
      // NEL, no-break space, ogham, en quad, hair space, line and paragraph separators,
      // narrow no-break, medium mathematical and ideographic spaces.
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
      // Not white space: zero-width space, letters beyond ASCII.
      {"a\u200bb \u00e9t\u00e9", {"a\u200bb", "\u00e9t\u00e9"}},
      // Invalid bytes are word characters, kept as they are.
      {"a\xff b\xc2", {"a\xff", "b\xc2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFields(c.text), c.words) << GoQuote(c.text);
}

TEST(HasControlByteTest, C0ControlsAndDelOnly) {
  using namespace std::string_literals;
  for (const std::string& text :
       {""s, "alice"s, "\u0438\u0432\u0430\u043d"s, "a b~"s, "\xff\x80"s, "\u0085"s}) {
    EXPECT_FALSE(HasControlByte(text)) << GoQuote(text);
  }
  for (const std::string& text :
       {"a\0b"s, "\0"s, "alice\0"s, "a\tb"s, "a\nb"s, "\x1f"s, "\x7f"s, "\x1b[0m"s}) {
    EXPECT_TRUE(HasControlByte(text)) << GoQuote(text);
  }
}

TEST(QuoteTest, GoQuoteEscapesAsPercentQ) {
  for (const QuoteCase& c : kQuoteCases) {
    EXPECT_EQ(GoQuote(c.in), c.go) << ::testing::PrintToString(c.in);
  }
}

TEST(QuoteTest, AppendJsonStringIsHtmlSafeJson) {
  for (const QuoteCase& c : kQuoteCases) {
    std::string out = "x:";
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "x:" + std::string(c.json)) << ::testing::PrintToString(c.in);
  }
}

TEST(TimeTextTest, LocalStampCarriesTheZoneOffset) {
  constexpr std::time_t kT = 1136214245;  // 2006-01-02 15:04:05 UTC
  struct Case {
    const char* tz;
    std::string_view local;
  } cases[] = {
      {"UTC0", "2006-01-02T15:04:05Z"},
      {"XYZ-05:30", "2006-01-02T20:34:05+05:30"},
      {"XYZ+08", "2006-01-02T07:04:05-08:00"},
      {"XYZ+15:45", "2006-01-01T23:19:05-15:45"},
  };
  for (const Case& c : cases) {
    testing::ScopedTimeZone tz(c.tz);
    EXPECT_EQ(LocalTimeStamp(kT), c.local) << c.tz;
    EXPECT_EQ(HttpDate(kT), "Mon, 02 Jan 2006 15:04:05 GMT") << c.tz;
  }
}

// Made once for the second, and again at once for another zone.
TEST(TimeTextTest, SecondTextIsMadeOncePerSecondAndZone) {
  static int made = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    made = 0;
    testing::ScopedTimeZone utc("UTC0");
    SecondText text([](std::time_t t) {
      ++made;
      return LocalTimeStamp(t);
    });
    const std::time_t before = std::time(nullptr);
    const std::string first = text.Now();
    const std::string again = text.Now();
    std::string east;
    {
      testing::ScopedTimeZone zone("XYZ-05:30");
      east = text.Now();
    }
    if (std::time(nullptr) != before) continue;  // a new second began: its own text was due
    EXPECT_EQ(again, first);
    EXPECT_TRUE(first.ends_with("Z")) << first;
    EXPECT_TRUE(east.ends_with("+05:30")) << east;
    EXPECT_EQ(made, 2) << "once for the second, once for the other zone";
    return;
  }
  FAIL() << "no attempt stayed within one second";
}

}  // namespace
}  // namespace plimo
