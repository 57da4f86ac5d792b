/*
 * Feeds literal JSON bodies to unmarshalJSON and unmarshalAndWipe and compares the outcome with an
 * expected AuthData or an exact error text. Most tests walk a table of cases, and the expected
 * records start from one baseline, so a case states just the fields in which it differs. The wipe
 * test looks at the caller's own buffer after the call, not at the result alone. The log test
 * works on process-wide state, standard output and the service logger, and so runs as a death test
 * that reports through its exit code.
 */
#include "server/body.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "logger/logger.h"
#include "server/gatewayerrors/errors.h"

namespace plimo::server {
namespace {

using models::AuthData;
using models::Orientation;

// The record a body with only credentials gives.
AuthData defaults(std::string username = "user", std::string password = "pw") {
  // The fields left out here keep the initial values AuthData gives them. Records are compared
  // whole, so a decoder that touched one of those by mistake would fail a case that never mentions
  // it.
  return AuthData{.Username = std::move(username),
                  .Password = std::move(password),
                  .Width = 1280,
                  .Height = 1024,
                  .Depth = 24,
                  .Desktop = "fly-wm"};
}

// The views point at string literals, which outlive the table. A body built at run time would need
// an owning string instead, as in the bounds test below.
struct DecodeCase {
  std::string_view name;
  std::string_view body;
  AuthData want;
};

TEST(UnmarshalJSONBodyTest, Decodes) {
  // Each call changes a fresh copy of the baseline, so no case can leak its fields into the next
  // one.
  auto with = [](auto change) {
    AuthData d = defaults();
    change(d);
    return d;
  };
  // A size of exactly 0 counts as not given: width 0 comes back as 1280, while width -5 comes back
  // as -5. A default chosen by "less than 1" would break the negative case.
  const DecodeCase cases[] = {
      {"only credentials", R"({"username":"user","password":"pw"})", defaults()},
      {"width 0 takes the default", R"({"username":"user","password":"pw","width":0})", defaults()},
      {"negative numbers stay",
       R"({"username":"user","password":"pw","width":-5,"height":-1,"depth":-24})",
       with([](AuthData& d) {
         d.Width = -5;
         d.Height = -1;
         d.Depth = -24;
       })},
      {"given values stay",
       R"({"username":"user","password":"pw","width":800,"height":600,"depth":16,
          "desktop":"xfce","app":"gedit","keep_alive":true})",
       with([](AuthData& d) {
         // The sizes and the desktop differ from the baseline (800 against 1280, 16 against 24,
         // "xfce" against "fly-wm"), so a member that was dropped and then defaulted cannot pass
         // unnoticed.
         d.Width = 800;
         d.Height = 600;
         d.Depth = 16;
         d.Desktop = "xfce";
         d.App = "gedit";
         d.KeepAlive = true;
       })},
      {"empty desktop takes the default", R"({"username":"user","password":"pw","desktop":""})",
       defaults()},
      {"member names in capitals", R"({"USERNAME":"user","PASSWORD":"pw","Keep_Alive":true})",
       with([](AuthData& d) { d.KeepAlive = true; })},
      // Every member fills its field in turn, whatever its case: the last one wins.
      {"exact name then capitals", R"({"username":"first","USERNAME":"user","password":"pw"})",
       defaults()},
      {"capitals then exact name", R"({"USERNAME":"first","username":"user","password":"pw"})",
       defaults()},
      {"null leaves the field alone",
       R"({"username":"user","password":"pw","width":800,"width":null,"desktop":null,
          "orientation":null,"keep_alive":null})",
       with([](AuthData& d) { d.Width = 800; })},
      {"unknown members are ignored",
       R"({"username":"user","password":"pw","extra":{"width":1,"list":[1,"2",null]},"x":7})",
       defaults()},
      {"orientation list",
       R"({"username":"user","password":"pw","orientation":[
          {"x":0,"y":0,"width":1920,"height":1080},{"x":1920,"y":0,"width":1280,"height":1024}]})",
       with([](AuthData& d) {
         // The braces fill x, y, width and height in that order. The second monitor starts at x
         // 1920, where the first one ends, so swapped fields or swapped monitors give an unequal
         // list.
         d.Orientation = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
       })},
      {"trailing data is ignored", R"({"username":"user","password":"pw"} trailing garbage {)",
       defaults()},
      {"a second value is ignored", R"( {"username":"user","password":"pw"}{"username":"x"})",
       defaults()},
      {"unicode escapes", R"({"username":"\u0438\u0432\u0430\u043d","password":"p\"w\\"})",
       defaults("иван", "p\"w\\")},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<AuthData, Error> got = unmarshalJSON(c.body);
    // An ASSERT, because the next line dereferences the result, which is undefined when it holds
    // an error. The price is that the first failing case ends the test and the later ones do not
    // run.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UnmarshalJSONBodyTest, HardwareAccelerated) {
  struct Case {
    std::string_view value;  // empty: member absent
    bool want;
  };
  // The values are raw JSON text, so the quotes matter: 1 is a number and "1" a string, and both
  // must give true. A null behaves like an absent member and leaves false.
  const Case cases[] = {
      {"1", true},       {R"("1")", true},      {R"("true")", true}, {"true", true},  {"0", false},
      {R"("0")", false}, {R"("false")", false}, {"false", false},    {"null", false}, {"", false},
  };
  for (const Case& c : cases) {
    std::string body = R"({"username":"user","password":"pw")";
    // The value is spliced in unquoted, which leaves its JSON type to the table: the entry "1"
    // with its quotes yields ,"hardware_accelerated":"1" and the entry 1 yields a number.
    if (!c.value.empty()) body += R"(,"hardware_accelerated":)" + std::string(c.value);
    body += "}";
    std::expected<AuthData, Error> got = unmarshalJSON(body);
    ASSERT_TRUE(got.has_value()) << body << ": " << got.error().Text();
    AuthData want = defaults();
    want.HardwareAccelerated = c.want;
    EXPECT_EQ(*got, want) << body;
  }
}

TEST(UnmarshalJSONBodyTest, Errors) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  // Input that ends early has two texts. With nothing but blanks the answer is "EOF"; once a value
  // has begun, as in a body without its closing brace or quote, it is "unexpected EOF". Type
  // errors name the path of the member, so a bad width inside a monitor reads
  // AuthData.orientation.width.
  const Case cases[] = {
      {R"({"username":"u","password":"p","hardware_accelerated":2})",
       "hardware_accelerated: int value must be 0 or 1, got 2"},
      {R"({"username":"u","password":"p","hardware_accelerated":"yes"})",
       "hardware_accelerated: string value must be 0, 1, true or fales, got yes"},
      {R"({"username":"u","password":"p","hardware_accelerated":1.5})",
       "hardware_accelerated: не bool и не int: 1.5"},
      {R"({"username":"u","password":"p","hardware_accelerated":[1]})",
       "hardware_accelerated: не bool и не int: [1]"},
      {R"({"username":"u","password":"p","width":"1280"})",
       "json: cannot unmarshal string into field AuthData.width of type int64"},
      {R"({"username":"u","password":"p","width":12.5})",
       "json: cannot unmarshal number 12.5 into field AuthData.width of type int64"},
      {R"({"username":"u","password":"p","orientation":[{"width":"x"}]})",
       "json: cannot unmarshal string into field AuthData.orientation.width of type int64"},
      {R"(["u","p"])", "json: cannot unmarshal array into value of type AuthData"},
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {R"({"username":"u","password":"p")", "unexpected EOF"},
      {R"({"username":"u","password":"p)", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::expected<AuthData, Error> got = unmarshalJSON(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.text) << c.body;
    // A body that cannot be decoded must stay distinguishable from one that lacks credentials.
    // MissingCredentials pins the other side of this split.
    EXPECT_FALSE(Is(got.error(), gatewayerrors::ErrBadAuthData)) << c.body;
  }
}

// A NUL would end the C string PAM gets, so that "user\u0000zz" is checked as "user" while the
// guessing limit and everything after it see another name: such names are refused before PAM,
// as are the other control bytes in a name or a desktop and NUL in a password or an app.
TEST(UnmarshalJSONBodyTest, ControlCharactersAreRefused) {
  struct Case {
    std::string_view body;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"username":"user\u0000zz","password":"p"})", "username holds a control character"},
      {R"({"username":"user\u0000","password":"p"})", "username holds a control character"},
      {R"({"username":"\u0000user","password":"p"})", "username holds a control character"},
      {R"({"username":"us\ter","password":"p"})", "username holds a control character"},
      {R"({"username":"user\n","password":"p"})", "username holds a control character"},
      {R"({"username":"user\u001f","password":"p"})", "username holds a control character"},
      {R"({"username":"user\u007f","password":"p"})", "username holds a control character"},
      {R"({"username":"user","password":"right\u0000wrong"})", "password holds a NUL byte"},
      {R"({"username":"user","password":"\u0000"})", "password holds a NUL byte"},
      {R"({"username":"user","password":"p","desktop":"xfce\u0000"})",
       "desktop holds a control character"},
      {R"({"username":"user","password":"p","desktop":"xfce\n"})",
       "desktop holds a control character"},
      {R"({"username":"user","password":"p","app":"xterm\u0000-e sh"})", "app holds a NUL byte"},
  };
  for (const Case& c : cases) {
    std::expected<AuthData, Error> got = unmarshalJSON(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().Text(), c.text) << c.body;
  }
}

// Fields past their bounds are refused before they reach the channel to the monitor; at the
// bound they pass.
TEST(UnmarshalJSONBodyTest, FieldsPastTheirBoundsAreRefused) {
  // Assigning through the key replaces the baseline value when the member is username or password
  // and adds a member otherwise, so a body never carries the same name twice.
  auto body = [](std::string_view member, const std::string& value) {
    nlohmann::json j = {{"username", "user"}, {"password", "p"}};
    j[std::string(member)] = value;
    return j.dump();
  };
  // Gives n monitors that set x alone, as in {"x":0},{"x":1}. The list is made an array up front,
  // so that n = 0 would give [] and not null.
  auto monitors = [](std::size_t n) {
    nlohmann::json j = {{"username", "user"}, {"password", "p"}};
    j["orientation"] = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) j["orientation"].push_back({{"x", i}});
    return j.dump();
  };
  // The bounds are inclusive: 256 bytes of user name pass and 257 do not, 64 monitors pass and 65
  // do not. The texts spell the numbers out instead of building them from the constants, so
  // changing a constant makes this table fail until it is updated too.
  const struct {
    std::string body;
    std::string text;  // empty: decoded
  } cases[] = {
      {body("username", std::string(kMaxUsername, 'u')), ""},
      {body("username", std::string(kMaxUsername + 1, 'u')), "username: 257 bytes, at most 256"},
      {body("password", std::string(kMaxPassword, 'p')), ""},
      {body("password", std::string(kMaxPassword + 1, 'p')), "password: 4097 bytes, at most 4096"},
      {body("desktop", std::string(kMaxDesktop + 1, 'd')), "desktop: 257 bytes, at most 256"},
      {body("app", std::string(kMaxApp, 'a')), ""},
      {body("app", std::string(kMaxApp + 1, 'a')), "app: 4097 bytes, at most 4096"},
      {monitors(kMaxMonitors), ""},
      {monitors(kMaxMonitors + 1), "orientation: 65 monitors, at most 64"},
  };
  for (const auto& c : cases) {
    std::expected<AuthData, Error> got = unmarshalJSON(c.body);
    if (c.text.empty()) {
      // What is streamed after the macro is evaluated just when the check fails, so error() is not
      // called on a decoded result. The body is cut to 80 bytes because it can exceed 4096.
      EXPECT_TRUE(got.has_value()) << c.body.substr(0, 80) << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.body.substr(0, 80);
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

// What stays: any other byte of a password, blanks of every kind in an app's command line
// (they split it), and names beyond ASCII, C1 controls included (they are not bytes below 0x20).
TEST(UnmarshalJSONBodyTest, OtherCharactersStay) {
  std::expected<AuthData, Error> got = unmarshalJSON(
      R"({"username":"\u0438\u0432\u0430\u043d\u0085","password":"p\t\n\u0001\u007f",)"
      R"("desktop":"xfce4-session","app":"xterm\t-e\nsh \u001b"})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Username, "\u0438\u0432\u0430\u043d\u0085");
  EXPECT_EQ(got->Password, "p\t\n\x01\x7f");
  EXPECT_EQ(got->Desktop, "xfce4-session");
  EXPECT_EQ(got->App, "xterm\t-e\nsh \x1b");
}

TEST(UnmarshalJSONBodyTest, SyntaxError) {
  std::expected<AuthData, Error> got = unmarshalJSON(R"({"username":"u","password":"p",})");
  ASSERT_FALSE(got.has_value());
  // The position counts from 1: the comma after "p" is byte 31 and the brace that may not follow
  // it is byte 32. Just the start of the text is compared, which leaves the wording after the
  // position open.
  EXPECT_TRUE(got.error().Text().starts_with("invalid JSON at byte 32: ")) << got.error().Text();
}

// Absent, empty and null credentials are one and the same error. A body of null is accepted as a
// record with nothing filled in and fails here for its missing credentials, whereas an array is a
// type error.
TEST(UnmarshalJSONBodyTest, MissingCredentials) {
  for (std::string_view body :
       {R"({"username":"u"})", R"({"username":"u","password":""})", R"({"password":"p"})",
        R"({"username":"","password":"p"})", R"({"username":"u","password":null})", "null", "{}"}) {
    std::expected<AuthData, Error> got = unmarshalJSON(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error(), gatewayerrors::ErrBadAuthData) << body << ": " << got.error().Text();
  }
}

// The raw body is wiped in place whatever the outcome: the bytes are read back through the
// buffer the string had before the call.
TEST(UnmarshalAndWipeTest, WipesTheRawBodyOnEveryOutcome) {
  struct Case {
    std::string_view name;
    std::string_view body;
    bool decodes;
  } cases[] = {
      {"decodes", R"({"username":"u","password":"s3cr3t-Pw"})", true},
      {"trailing text", R"({"username":"u","password":"s3cr3t-Pw"} {"x":1})", true},
      {"no user name", R"({"password":"s3cr3t-Pw"})", false},
      {"wrong type", R"({"username":"u","password":"s3cr3t-Pw","width":"x"})", false},
      {"syntax error", R"({"username":"u","password":"s3cr3t-Pw",})", false},
      {"short", R"("s3cr3t")", false},  // fits the string object's own storage
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.body);
    // Pointer and capacity must be taken before the call, since afterwards the string is empty and
    // could have let go of its storage. Using the capacity rather than the size extends the check
    // to the bytes behind the text.
    const char* buffer = body.data();
    const size_t capacity = body.capacity();

    std::expected<AuthData, Error> got = unmarshalAndWipe(body);

    ASSERT_EQ(got.has_value(), c.decodes) << (got ? "" : got.error().Text());
    if (got) {
      EXPECT_EQ(got->Password, "s3cr3t-Pw");
    }
    EXPECT_TRUE(body.empty());
    // This has to stop the test before the loop below: with another buffer in place, the old
    // pointer could refer to freed memory.
    ASSERT_EQ(body.data(), buffer) << "the buffer was replaced, not wiped";
    for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], '\0') << "byte " << i;
  }
}

// The debug record of a decoded body, as the service logger writes it on standard output.
// The service logger's threshold is fixed by its first use, so this runs in a fresh process.
void checkModelFormBodyRecord() {
  // dup2 makes descriptor 1 share one open file with fd, and with it one file offset. A write by
  // the logger therefore moves the place where fd reads next, which is why the code below seeks
  // back before each drain.
  int fd = ::memfd_create("stdout", MFD_CLOEXEC);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) _exit(2);
  // Comes after the redirection and before the first decode, so that this call is the logger's
  // first use here and debug records are let through.
  logger::Get(true);
  auto fail = [](const std::string& why) {
    // Nothing is left to do if even this fails.
    (void)std::fprintf(stderr, "%s\n", why.c_str());
    _exit(1);
  };
  // Reads from the current offset to the end and leaves the offset there, so the next record is
  // appended after what was read. An empty result means nothing was written since that offset.
  auto drain = [fd] {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  };

  // Written before the credentials are checked and before the defaults.
  auto got = unmarshalJSON(
      R"({"username":"ivan","password":"s3cr3t-Pw","width":0,"orientation":[{"x":1}]})");
  if (!got) fail("decode: " + got.error().Text());
  ::lseek(fd, 0, SEEK_SET);
  std::string line = drain();
  // The raw text is searched before it is parsed, so the password is found under whatever key or
  // nesting it might appear.
  if (line.find("s3cr3t-Pw") != std::string::npos) fail("password in the log: " + line);
  // One record means that the first line end is also the last byte. For "a\nb\n" the first is at 1
  // but the last byte at 3, which fails. The empty test comes first because back() needs a
  // character.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
    fail("want one record: " + line);
  }
  auto record = nlohmann::json::parse(line, nullptr, false);
  if (record.is_discarded()) fail("not JSON: " + line);
  // An exact comparison, so an additional member such as a password key would fail as well. Member
  // order does not count here; the text search further down covers part of it.
  const nlohmann::json want = {
      {"username", "ivan"},
      {"width", 0},
      {"height", 0},
      {"depth", 0},
      {"orientation", {{{"x", 1}, {"y", 0}, {"width", 0}, {"height", 0}}}},
      {"desktop", ""},
      {"app", ""},
      {"keep_alive", false},
      {"hardware_accelerated", false},
  };
  if (record.value("Level", "") != "debug") fail("level: " + line);
  if (record.value("model form body", nlohmann::json()) != want) fail("body: " + line);
  if (record.contains("message")) fail("a message: " + line);

  // No monitors, absent, null or empty, is written as an empty list.
  for (const char* body : {R"({"username":"ivan","password":"pw"})",
                           R"({"username":"ivan","password":"pw","orientation":null})",
                           R"({"username":"ivan","password":"pw","orientation":[]})"}) {
    // After the previous drain the offset is at the end, so this remembers where the coming record
    // starts. Going back to it afterwards reads that record without the earlier ones.
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (!unmarshalJSON(body).has_value()) fail(std::string("decode: ") + body);
    ::lseek(fd, at, SEEK_SET);
    std::string text = drain();
    if (text.find(R"("depth":0,"orientation":[],"desktop":"")") == std::string::npos) {
      fail("monitors of " + std::string(body) + ": " + text);
    }
  }

  off_t mark = ::lseek(fd, 0, SEEK_CUR);
  // The body is refused for its empty password, yet its record must be there: logging comes before
  // the credentials check.
  if (unmarshalJSON(R"({"username":"ivan","password":""})").has_value()) fail("no password");
  ::lseek(fd, mark, SEEK_SET);
  auto second = nlohmann::json::parse(drain(), nullptr, false);
  if (second.is_discarded() || second["model form body"].value("username", "") != "ivan") {
    fail("no record for a body without a password");
  }

  mark = ::lseek(fd, 0, SEEK_CUR);
  if (unmarshalJSON(R"({"username":"ivan","password":"s3cr3t-Pw","width":"x"})").has_value()) {
    fail("bad width");
  }
  ::lseek(fd, mark, SEEK_SET);
  // A type error stops the decoding before anything is logged, so the offset has not moved and
  // there is nothing to read.
  if (!drain().empty()) fail("a record for a body that does not decode");
  _exit(0);
}

TEST(UnmarshalJSONBodyDeathTest, LogsTheBodyWithoutThePassword) {
  // The threadsafe style starts the test binary anew for the child instead of just forking, so the
  // child does not inherit a logger that an earlier test has already used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Code 0 is reached just at the end of the function; a failed check leaves with 1 and a failed
  // redirection with 2.
  EXPECT_EXIT(checkModelFormBodyRecord(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plimo::server
