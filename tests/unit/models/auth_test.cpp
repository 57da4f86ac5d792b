/*
 * Checks how a login record is decoded from JSON and written back without its password. Raw text
 * goes into parseBoolOrInt, UnmarshalJSON or FirstJSONValue, a filled AuthData goes into
 * WithoutPassword, and the result or the error text is compared with what is wanted. Many tests
 * are tables whose loop streams the input into the failure message, so that a failing row can be
 * told from the others. No state passes between tests.
 */
#include "domain/models/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "domain/models/json_reader.h"

namespace plimo::models {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay outside the
// unnamed namespace below. A monitor prints as {1920,-10 1280x1024}.
void PrintTo(const Orientation& o, std::ostream* os) {
  *os << "{" << o.X << "," << o.Y << " " << o.Width << "x" << o.Height << "}";
}

// A failed EXPECT_EQ on two records prints both, so the password is given only by its length: "pw"
// appears as 2 bytes. Records that differ only in passwords of equal length therefore print alike.
void PrintTo(const AuthData& d, std::ostream* os) {
  *os << WithoutPassword(d).dump() << " password=" << d.Password.size() << " bytes";
}

namespace {

TEST(ParseBoolOrIntTest, Values) {
  struct Case {
    std::string_view raw;
    bool want;
  };
  const Case cases[] = {
      {"true", true},        {"false", false},  {"null", false},       {"1", true},
      {"0", false},          {"-0", false},     {R"("true")", true},   {R"("1")", true},
      {R"("false")", false}, {R"("0")", false}, {R"("\u0031")", true}, {" true ", true},
  };
  for (const Case& c : cases) {
    std::expected<bool, Error> got = parseBoolOrInt(c.raw);
    // The streamed message is evaluated only when the assertion fails, so got.error() is not
    // called on a result that holds a value. ASSERT rather than EXPECT ends the test before *got
    // could be read from an error.
    ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

// Integers that fit int64 and strings have their own messages; other input gets the general one
// with its raw text. 9223372036854775807 is the greatest int64 and still gets the integer message,
// while one more falls through to the general one. 1.0 and 1e2 are refused because of how they are
// written, although their values are whole.
TEST(ParseBoolOrIntTest, Errors) {
  struct Case {
    std::string_view raw;
    std::string_view text;
  };
  const Case cases[] = {
      {"2", "int value must be 0 or 1, got 2"},
      {"-1", "int value must be 0 or 1, got -1"},
      {"9223372036854775807", "int value must be 0 or 1, got 9223372036854775807"},
      {R"("yes")", "string value must be 0, 1, true or fales, got yes"},
      {R"("TRUE")", "string value must be 0, 1, true or fales, got TRUE"},
      {R"("")", "string value must be 0, 1, true or fales, got "},
      {"1.5", "не bool и не int: 1.5"},
      {"1.0", "не bool и не int: 1.0"},
      {"1e2", "не bool и не int: 1e2"},
      {"1e400", "не bool и не int: 1e400"},
      {"9223372036854775808", "не bool и не int: 9223372036854775808"},
      {"-9223372036854775809", "не bool и не int: -9223372036854775809"},
      {"[1]", "не bool и не int: [1]"},
      {R"({"a":1})", R"(не bool и не int: {"a":1})"},
      {"not json", "не bool и не int: not json"},
  };
  for (const Case& c : cases) {
    std::expected<bool, Error> got = parseBoolOrInt(c.raw);
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

// hardware_accelerated is given as the string "1" because it goes through the lenient parsing,
// while keep_alive accepts a JSON bool only.
TEST(UnmarshalJSONTest, DecodesEveryMember) {
  AuthData d;
  Error err = UnmarshalJSON(R"({"username":"ivan","password":"pw","width":1920,"height":1080,
      "depth":16,"orientation":[{"x":0,"y":0,"width":1920,"height":1080},
      {"x":1920,"y":-10,"width":1280,"height":1024}],"desktop":"xfce","app":"gedit",
      "keep_alive":true,"hardware_accelerated":"1"})",
                            d);
  ASSERT_FALSE(err) << err.Text();
  // The inner lists fill X, Y, Width and Height in that order, so the second monitor starts at y =
  // -10: a negative position is valid.
  const AuthData want{.Username = "ivan",
                      .Password = "pw",
                      .Width = 1920,
                      .Height = 1080,
                      .Depth = 16,
                      .Orientation = {{0, 0, 1920, 1080}, {1920, -10, 1280, 1024}},
                      .Desktop = "xfce",
                      .App = "gedit",
                      .KeepAlive = true,
                      .HardwareAccelerated = true};
  EXPECT_EQ(d, want);
}

// Folding applies to the names inside an orientation element as well as to those of the record.
// Lowercasing ASCII letters alone would miss the two names with escapes.
TEST(UnmarshalJSONTest, MemberNamesIgnoreCase) {
  AuthData d;
  // KELVIN SIGN folds onto k, LONG S onto s.
  Error err = UnmarshalJSON(R"({"USERNAME":"u","PassWord":"p","Width":5,"ORIENTATION":
      [{"X":1,"Y":2,"WIDTH":3,"hEiGhT":4}],"\u212Aeep_alive":true,"de\u017Fktop":"kde",
      "Hardware_Accelerated":true})",
                            d);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d.Username, "u");
  EXPECT_EQ(d.Password, "p");
  EXPECT_EQ(d.Width, 5);
  EXPECT_EQ(d.Orientation, (std::vector<Orientation>{{1, 2, 3, 4}}));
  EXPECT_TRUE(d.KeepAlive);
  EXPECT_EQ(d.Desktop, "kde");
  EXPECT_TRUE(d.HardwareAccelerated);
}

TEST(UnmarshalJSONTest, NamesThatOnlyLookAlikeAreIgnored) {
  AuthData d;
  Error err = UnmarshalJSON(
      R"({"user_name":"a","usernam":"b","usernamee":"c","w\u0130dth":1,"keep-alive":true})", d);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d, AuthData{});
}

TEST(UnmarshalJSONTest, NullAndAbsentMembersLeaveFieldsAsTheyWere) {
  AuthData d{.Username = "old",
             .Password = "pw",
             .Width = 7,
             .Orientation = {{1, 1, 1, 1}},
             .Desktop = "kde",
             .KeepAlive = true};
  // Comparing with a whole copy covers the absent members, such as password, together with those
  // that are null.
  AuthData before = d;
  Error err = UnmarshalJSON(
      R"({"username":null,"width":null,"orientation":null,"desktop":null,"keep_alive":null})", d);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(d, before);
}

// This field is the exception to the rule that absent members keep their value: the true set
// beforehand must be overwritten.
TEST(UnmarshalJSONTest, HardwareAcceleratedIsFalseWhenAbsent) {
  AuthData d{.HardwareAccelerated = true};
  ASSERT_FALSE(UnmarshalJSON(R"({"username":"u"})", d));
  EXPECT_FALSE(d.HardwareAccelerated);
}

// A null or empty element still yields a zeroed monitor, so the list keeps its length. The x
// inside "extra" must not reach the element's own X, which stays 5. A repeated member replaces the
// earlier list instead of merging with it: the result is {0, 2, 0, 0}, without the x = 1 of the
// first.
TEST(UnmarshalJSONTest, OrientationElements) {
  struct Case {
    std::string_view body;
    std::vector<Orientation> want;
  };
  const Case cases[] = {
      {R"({"orientation":[]})", {}},
      {R"({"orientation":[null]})", {{0, 0, 0, 0}}},
      {R"({"orientation":[{"x":5,"extra":[1,{"x":9}]},{}]})", {{5, 0, 0, 0}, {0, 0, 0, 0}}},
      {R"({"orientation":[{"x":1}],"orientation":[{"y":2}]})", {{0, 2, 0, 0}}},
  };
  for (const Case& c : cases) {
    AuthData d;
    Error err = UnmarshalJSON(c.body, d);
    ASSERT_FALSE(err) << c.body << ": " << err.Text();
    EXPECT_EQ(d.Orientation, c.want) << c.body;
  }
}

TEST(UnmarshalJSONTest, WrongTypes) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  // A number refused by an int64 field is quoted as written, such as 24.0, but for a string, bool
  // or structured target only its kind is named. The path of a nested field has no element index:
  // AuthData.orientation.x.
  const Case cases[] = {
      {R"({"width":"100"})",
       "json: cannot unmarshal string into field AuthData.width of type int64"},
      {R"({"width":1.5})",
       "json: cannot unmarshal number 1.5 into field AuthData.width of type int64"},
      {R"({"depth":24.0})",
       "json: cannot unmarshal number 24.0 into field AuthData.depth of type int64"},
      {R"({"height":1e3})",
       "json: cannot unmarshal number 1e3 into field AuthData.height of type int64"},
      {R"({"width":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field AuthData.width of type int64"},
      {R"({"width":true})", "json: cannot unmarshal bool into field AuthData.width of type int64"},
      {R"({"username":5})",
       "json: cannot unmarshal number into field AuthData.username of type string"},
      {R"({"app":["a"]})", "json: cannot unmarshal array into field AuthData.app of type string"},
      {R"({"keep_alive":"true"})",
       "json: cannot unmarshal string into field AuthData.keep_alive of type bool"},
      {R"({"keep_alive":1})",
       "json: cannot unmarshal number into field AuthData.keep_alive of type bool"},
      {R"({"orientation":{}})",
       "json: cannot unmarshal object into field AuthData.orientation of type []Orientation"},
      {R"({"orientation":[1]})",
       "json: cannot unmarshal number into field AuthData.orientation of type Orientation"},
      {R"({"orientation":[{"x":"1"}]})",
       "json: cannot unmarshal string into field AuthData.orientation.x of type int64"},
      {R"([])", "json: cannot unmarshal array into value of type AuthData"},
      {R"("x")", "json: cannot unmarshal string into value of type AuthData"},
      {R"(12)", "json: cannot unmarshal number into value of type AuthData"},
      // The first mismatch is the one reported, and it comes before "hardware_accelerated".
      {R"({"hardware_accelerated":2,"width":"a","height":"b"})",
       "json: cannot unmarshal string into field AuthData.width of type int64"},
  };
  for (const Case& c : cases) {
    AuthData d;
    Error err = UnmarshalJSON(c.body, d);
    // An Error that holds no failure has an empty text, so a body that is wrongly accepted fails
    // this comparison too.
    EXPECT_EQ(err.Text(), c.text) << c.body;
  }
}

TEST(UnmarshalJSONTest, NestingIsBoundedWhereverTheValueGoes) {
  // The record is one level and each bracket adds another, so 10'000 levels means 9,999 opening
  // brackets.
  auto nested = [](std::string_view at, size_t levels) {
    // `levels` counts the record itself.
    const std::string inner(levels - 1, '[');
    return "{" + std::string(at) + inner + std::string(levels - 1, ']') + "}";
  };
  for (std::string_view at : {R"("extra":)", R"("hardware_accelerated":)"}) {
    AuthData d;
    Error err = UnmarshalJSON(nested(at, 10'000), d);
    // An array is no valid hardware_accelerated, so that case fails even within the limit. Only
    // the depth message can be ruled out here, not errors in general.
    EXPECT_FALSE(err.Text().ends_with("exceeded max depth")) << at << err.Text();
    err = UnmarshalJSON(nested(at, 10'001), d);
    // The bracket that goes over the limit is byte 10,009 after "extra" and byte 10,024 after
    // "hardware_accelerated", so the prefix 10 fits both.
    EXPECT_TRUE(err.Text().starts_with("invalid JSON at byte 10")) << at << err.Text();
    EXPECT_TRUE(err.Text().ends_with(": exceeded max depth")) << at << err.Text();
  }
}

// The value could leak as a number, as an array element or as a member name, hence the three
// bodies.
TEST(UnmarshalJSONTest, TypeErrorsNeverShowThePassword) {
  for (std::string_view body : {R"({"password":12345678})", R"({"password":["hunter2"]})",
                                R"({"password":{"hunter2":1}})"}) {
    AuthData d;
    Error err = UnmarshalJSON(body, d);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.Text().find("12345678"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << err.Text();
  }
}

// The mismatch in width stands earlier in the text, yet the syntax error is reported, so no type
// error may be returned before the whole text has been parsed. Bytes count from 1, which makes the
// closing brace byte 23.
TEST(UnmarshalJSONTest, SyntaxErrorComesBeforeTypeError) {
  AuthData d;
  Error err = UnmarshalJSON(R"({"width":"x","height":})", d);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("invalid JSON at byte 23: ")) << err.Text();
}

// Text that stops too early gets a message without a position, while a second value is reported at
// its first byte, here 4. Whitespace around the single value is allowed.
TEST(UnmarshalJSONTest, WholeTextMustBeOneValue) {
  AuthData d;
  EXPECT_EQ(UnmarshalJSON("", d).Text(), "unexpected end of JSON input");
  EXPECT_EQ(UnmarshalJSON(R"({"username":"u")", d).Text(), "unexpected end of JSON input");
  EXPECT_TRUE(UnmarshalJSON(R"({} {})", d).Text().starts_with("invalid JSON at byte 4: "));
  EXPECT_FALSE(UnmarshalJSON(" {}\n", d));
}

// The message must quote the value as it was sent: 1E+2 keeps its capital and sign, and the spaces
// inside the array survive. Rebuilding the text from a parsed value would lose both.
TEST(UnmarshalJSONTest, HardwareAcceleratedKeepsTheRawTextAndTheCause) {
  struct Case {
    std::string_view value;
    std::string_view inner;
  };
  const Case cases[] = {
      {"2", "int value must be 0 or 1, got 2"},
      {R"("yes")", "string value must be 0, 1, true or fales, got yes"},
      {"1.5", "не bool и не int: 1.5"},
      {"1E+2", "не bool и не int: 1E+2"},
      {"[ 1 , 2 ]", "не bool и не int: [ 1 , 2 ]"},
      {R"({"a" : [1, {}]})", R"(не bool и не int: {"a" : [1, {}]})"},
  };
  for (const Case& c : cases) {
    AuthData d;
    // The newline and spaces around the value are not part of it and must not show up in the error
    // text.
    std::string body = "{\"hardware_accelerated\" :\n " + std::string(c.value) + " ,\"app\":\"x\"}";
    Error err = UnmarshalJSON(body, d);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.Text(), "hardware_accelerated: " + std::string(c.inner));
    // The cause is an error of its own, so its text lacks the member name that the outer error
    // puts in front.
    std::vector<Error> causes = err.Unwrap();
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_EQ(causes[0].Text(), c.inner);
  }
}

// The first value, 2, would be an error by itself. It passes because only the last value is
// judged, once the record has been read.
TEST(UnmarshalJSONTest, LastHardwareAcceleratedMemberCounts) {
  AuthData d;
  ASSERT_FALSE(UnmarshalJSON(R"({"hardware_accelerated":2,"hardware_accelerated":true})", d));
  EXPECT_TRUE(d.HardwareAccelerated);
}

// Leading whitespace is dropped and what follows the value is not checked, so 123abc gives 123 and
// nullnull gives one null.
TEST(FirstJSONValueTest, StopsAfterTheFirstValue) {
  struct Case {
    std::string_view input;
    std::string_view value;
  };
  const Case cases[] = {
      {R"(  {"a":[1,2]} trailing {)", R"({"a":[1,2]})"},
      {"\n\t[1]]", "[1]"},
      {"123abc", "123"},
      {"-1.5e3,", "-1.5e3"},
      {"7", "7"},
      {R"("s"x)", R"("s")"},
      {"nullnull", "null"},
  };
  for (const Case& c : cases) {
    std::expected<std::string_view, Error> got = FirstJSONValue(c.input);
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().Text();
    EXPECT_EQ(*got, c.value);
  }
}

// Blank input is a plain EOF, input that stops inside a value is an unexpected EOF, and a wrong
// byte is reported with its position. Hence "tru" is merely cut short, while "trux" fails at byte
// 4.
TEST(FirstJSONValueTest, Errors) {
  struct Case {
    std::string_view input;
    std::string_view text;  // a prefix
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"password":"abc)", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"}", "invalid JSON at byte 1: while parsing value - unexpected '}'"},
      {R"({"a" 1})", "invalid JSON at byte 6: while parsing object separator"},
      {"trux", "invalid JSON at byte 4: while parsing value - invalid literal"},
  };
  for (const Case& c : cases) {
    std::expected<std::string_view, Error> got = FirstJSONValue(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_TRUE(got.error().Text().starts_with(c.text)) << c.input << ": " << got.error().Text();
    // The EOF texts have to match in full, since the prefix check above would also accept extra
    // words after them.
    if (c.text.ends_with("EOF")) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST(FirstJSONValueTest, SyntaxErrorsNeverEchoTheInput) {
  // A broken string or literal after a password: the library's own message quotes what it read.
  for (std::string_view body : {"{\"password\":\"hunter2\x01\"}", "{\"password\":\"hunter2\" x}",
                                "{\"password\":\"hunter2\\q\"}", "{\"password\":hunter2}"}) {
    std::expected<std::string_view, Error> got = FirstJSONValue(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(got.error().Text().starts_with("invalid JSON at byte")) << got.error().Text();
    EXPECT_EQ(got.error().Text().find("hunter"), std::string::npos) << got.error().Text();
    // nlohmann::json puts the token it quotes after the words "last read", so their absence shows
    // that this part of its message was left out.
    EXPECT_EQ(got.error().Text().find("last read"), std::string::npos) << got.error().Text();
  }
}

TEST(WithoutPasswordTest, AllMembersButThePassword) {
  const AuthData d{.Username = "u",
                   .Password = "pa55-secret",
                   .Width = 1280,
                   .Height = 1024,
                   .Depth = 24,
                   .Orientation = {{0, 0, 640, 480}},
                   .Desktop = "fly-wm",
                   .App = "gedit",
                   .KeepAlive = true,
                   .HardwareAccelerated = false};
  // The extra braces around the monitor make a one-element array, while the name and value pairs
  // inside become an object. There is no password key, so the comparison fails if one appears.
  const nlohmann::json want = {
      {"username", "u"},
      {"width", 1280},
      {"height", 1024},
      {"depth", 24},
      {"orientation", {{{"x", 0}, {"y", 0}, {"width", 640}, {"height", 480}}}},
      {"desktop", "fly-wm"},
      {"app", "gedit"},
      {"keep_alive", true},
      {"hardware_accelerated", false},
  };
  nlohmann::json got = WithoutPassword(d);
  EXPECT_EQ(got, want) << got.dump();
  EXPECT_EQ(got.dump().find("pa55-secret"), std::string::npos);
}

TEST(WithoutPasswordTest, MembersKeepTheRecordOrder) {
  // The result is dumped directly because nlohmann::json sorts member names, and converting to it
  // would hide the order under test.
  const std::string dump = WithoutPassword(AuthData{.Username = "u"}).dump();
  EXPECT_EQ(dump.rfind(R"({"username":"u","width":0,"height":0,"depth":0,"orientation":[],)", 0),
            0u)
      << dump;
}

// A record without monitors must give [] and not null, so that a reader finds a list in either
// case.
TEST(WithoutPasswordTest, NoMonitorsIsAnEmptyList) {
  nlohmann::json got = WithoutPassword(AuthData{});
  ASSERT_TRUE(got.contains("orientation"));
  EXPECT_EQ(got["orientation"], nlohmann::json::array());
  EXPECT_EQ(got.dump().find("null"), std::string::npos) << got.dump();
  EXPECT_FALSE(got.contains("password"));
}

}  // namespace
}  // namespace plimo::models
