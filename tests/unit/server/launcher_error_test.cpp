/*
 * Checks how an error chain becomes a code and a message, and how that pair is written as JSON.
 * GenericLauncherError looks through the chain for a known sentinel and takes its code, while the
 * message stays the text of the outermost error; when no sentinel is found the code is 901.
 * LauncherErrorBody encodes the pair, and its output is compared byte for byte.
 */
#include "server/gatewayerrors/launcher_error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/gatewayerrors/errors.h"

namespace plimo::gatewayerrors {

// gtest finds this by argument-dependent lookup, so it has to sit in LauncherError's own namespace
// and not in the unnamed one below.
void PrintTo(const LauncherError& e, std::ostream* os) { *os << e.Text(); }

namespace {

struct CodeCase {
  const Error* sentinel;
  int64_t code;
};

// The code table, written out from the other side.
const CodeCase kCodeTable[] = {
    {&ErrPlimoServerNotFound, 101},
    {&ErrFailedToStartPlimoServer, 102},
    {&ErrTerminatePlimoServer, 103},
    {&ErrFailedToStartPulseAudio, 151},
    {&ErrFailedToStartXServer, 201},
    {&ErrFailedToStartXServerWithApp, 202},
    {&ErrTerminateXServer, 203},
    {&ErrXServerConn, 204},
    {&ErrGetChildWin, 205},
    {&ErrAppNotDisplayed, 206},
    {&ErrMaxWindow, 207},
    {&ErrFailedToCenterWindow, 208},
    {&ErrStartScriptNotFound, 251},
    {&ErrFailedToStartSession, 252},
    {&ErrSocketNotFound, 301},
    {&ErrCheckSocketExist, 302},
    {&ErrFailedListenSocket, 303},
    {&ErrFailedRemoveSocket, 304},
    {&ErrChmodSocket, 305},
    {&ErrConnWait, 306},
    {&ErrReadingMsgFromSocket, 307},
    {&ErrCheckUnixFileExist, 351},
    {&ErrCheckLockFileExist, 352},
    {&ErrRemoveX11UnixFile, 353},
    {&ErrRemoveX99LockFile, 354},
    {&ErrFailedToCreateRunUserDir, 401},
    {&ErrFailedToRunMediaPipe, 601},
};

TEST(GenericLauncherErrorTest, EverySentinelThroughTwoLayersOfContext) {
  for (const CodeCase& c : kCodeTable) {
    // Wrapf takes the cause to keep first and the text after it, so inner is passed twice: once
    // for the chain, once for the format. The search has to get through both layers.
    Error inner = Wrap(*c.sentinel, New("exit status 1"));
    Error mid = Wrapf(inner, "start session for ivan: {}", inner);
    Error outer = Wrapf(mid, "desktop: {}", mid);
    LauncherError got = GenericLauncherError(outer);
    EXPECT_EQ(got.Code, c.code) << outer.Text();
    EXPECT_EQ(got.Message, outer.Text());
    EXPECT_EQ(GenericLauncherError(*c.sentinel), (LauncherError{c.code, c.sentinel->Text()}));
  }
}

// Table order is not numeric order: 304 wins over 303 and 401 over 151, yet 201 wins over 601.
// Picking the lowest code would break the first two cases.
TEST(GenericLauncherErrorTest, FirstSentinelInTableOrderWins) {
  struct Case {
    const Error* a;
    const Error* b;
    int64_t code;
  };
  const Case cases[] = {
      {&ErrFailedListenSocket, &ErrFailedRemoveSocket, 304},
      {&ErrFailedToStartPulseAudio, &ErrFailedToCreateRunUserDir, 401},
      {&ErrFailedToRunMediaPipe, &ErrFailedToStartXServer, 201},
      {&ErrFailedToStartSession, &ErrPlimoServerNotFound, 101},
  };
  for (const Case& c : cases) {
    // Either order of causes, and under further context.
    Error a = Wrap(*c.a, "a");
    Error b = Wrap(*c.b, "b");
    Error ab = WrapAll("ab", {a, b});
    Error ba = WrapAll("ba", {b, a});
    EXPECT_EQ(GenericLauncherError(ab).Code, c.code) << ab.Text();
    EXPECT_EQ(GenericLauncherError(ba).Code, c.code) << ba.Text();
    EXPECT_EQ(GenericLauncherError(Wrapf(ba, "ctx: {}", ba)).Code, c.code);
  }
}

// Some sentinels, such as ErrWrongCreds, have no code of their own and fall to 901 like an unknown
// error. The text still becomes the message, even for an empty Error.
TEST(GenericLauncherErrorTest, NoSentinelGives901) {
  const Error started = Wrap(ErrFailedToStartXServer, New("Xorg died"));
  const Error cases[] = {
      New("something else"),
      Errorf("copy: {}", started),  // a text copy carries no sentinel
      Errorf("{}: {}", ErrDeserealizeBody, ErrBadAuthData),
      ErrSessionAlredyStarted,
      ErrDeserealizeBody,
      ErrWrongCreds,
      ErrBadAuthData,
      ErrConnClosed,
      ErrEmptySocket,
      ErrContextCanceled,
      Error(),
  };
  for (const Error& err : cases) {
    EXPECT_EQ(GenericLauncherError(err), (LauncherError{901, err.Text()})) << err.Text();
  }
}

TEST(LauncherErrorTest, FixedValuesAndText) {
  // 104 and 209 have no row in kCodeTable: these are ready-made values, not results of a search
  // through a chain.
  EXPECT_EQ(ErrPlimoServerNotReady, (LauncherError{104, "plimo-server is not ready"}));
  EXPECT_EQ(ErrNoApplicationName, (LauncherError{209, "no application name in the request"}));
  EXPECT_EQ(ErrPlimoServerNotReady.Text(), "Error 104: plimo-server is not ready");
  EXPECT_EQ((LauncherError{-3, ""}).Text(), "Error -3: ");
}

TEST(LauncherErrorBodyTest, ExactBodies) {
  struct Case {
    LauncherError e;
    std::string_view body;
  };
  const Case cases[] = {
      {GenericLauncherError(ErrSessionAlredyStarted),
       "{\"code\":901,\"message\":\"one session is already running, connection is not "
       "possible\"}\n"},
      {ErrPlimoServerNotReady, "{\"code\":104,\"message\":\"plimo-server is not ready\"}\n"},
      {{209, ""}, "{\"code\":209,\"message\":\"\"}\n"},
      {{-1, "x"}, "{\"code\":-1,\"message\":\"x\"}\n"},
      {{451, "a<b>&c"},
       R"({"code":451,"message":"a\u003cb\u003e\u0026c"})"
       "\n"},
      {{901, "q\"b\\s/"},
       R"({"code":901,"message":"q\"b\\s/"})"
       "\n"},
      {{901, "\n\r\t\b\f\x01\x1f\x7f"},
       R"({"code":901,"message":"\n\r\t\b\f\u0001\u001f)"
       "\x7f\"}\n"},
      {{901, "сonnection ошибка ✓ 😀"}, "{\"code\":901,\"message\":\"сonnection ошибка ✓ 😀\"}\n"},
      {{901, "a\u2028b\u2029c"},
       R"({"code":901,"message":"a\u2028b\u2029c"})"
       "\n"},
      // Invalid UTF-8: one replacement per bad byte.
      {{901, "\xff|\xE2\x82|\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82\xAC"},
       R"({"code":901,"message":"\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|)"
       R"(\ufffd\ufffd\ufffd\ufffd|€"})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LauncherErrorBody(c.e), c.body);
  }
}

TEST(LauncherErrorBodyTest, ReadsBackAsTheSameError) {
  const LauncherError e = GenericLauncherError(
      Wrap(ErrFailedToStartXServer, New("open </tmp/.X99-lock> & \"co\\py\": файл\x02")));
  std::string body = LauncherErrorBody(e);
  ASSERT_TRUE(body.ends_with("}\n"));
  // Equality with e.Message after parsing shows that the escapes are only notation: the < and &
  // absent from the raw bytes come back when decoded.
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["code"], 201);
  EXPECT_EQ(j["message"], e.Message);
  EXPECT_EQ(body.find('<'), std::string::npos);
  EXPECT_EQ(body.find('&'), std::string::npos);
}

}  // namespace
}  // namespace plimo::gatewayerrors
