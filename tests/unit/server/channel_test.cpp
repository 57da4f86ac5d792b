/*
 * Checks the binary datagrams that a worker and a monitor exchange, from their bytes up to the
 * socket that carries them. Valid messages are built with EncodeMessage and must decode to equal
 * values; damaged or forged ones are written byte by byte with Raw, since the encoder itself
 * refuses some of them. Each direction has its own decoder, and a refusal is mostly compared by
 * its exact text. One test joins this format to the JSON body decoder, and the last two send over
 * a connected socket pair.
 */
#include "server/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "runtime/unique_fd.h"
#include "server/body.h"

namespace plimo::server {
namespace {

using namespace std::chrono_literals;
using models::AuthData;

// A request that both ends accept, used as the base for changes. The negative height and the
// monitor at y -5 show that signed values survive the trip through unsigned bytes.
SessionRequest request() {
  return SessionRequest{.id = 7,
                        .route = SessionRoute::App,
                        .client = "2001:db8::1",
                        .data = AuthData{.Username = "ivan",
                                         .Password = "s3cr3t-Pw",
                                         .Width = 1920,
                                         .Height = -1080,
                                         .Depth = 24,
                                         .Orientation = {{0, 0, 960, 1080}, {960, -5, 960, 1080}},
                                         .Desktop = "fly-wm",
                                         .App = "xterm -e top",
                                         .KeepAlive = true,
                                         .HardwareAccelerated = false}};
}

// The datagrams of the format, written field by field, so that a test can break any field.
class Raw {
 public:
  // A datagram opens with one byte of version and one of type. In these tests type 2 is a request,
  // 3 a connection status and 4 an answer; there is no field for the total length, since the
  // socket keeps datagrams apart.
  Raw(uint8_t version, uint8_t type) {
    s_.push_back(static_cast<char>(version));
    s_.push_back(static_cast<char>(type));
  }
  // Writes sizeof(T) bytes, so the argument's type decides the layout. Passing an int where the
  // format has a uint16_t would add two bytes and shift every field behind it.
  template <typename T>
  Raw& Int(T v) {
    // Lowest byte first: uint16_t 429 is 0x01ad and goes out as ad 01. The cast to unsigned keeps
    // the bit pattern of negative values, so int32_t -1 becomes four bytes of ff.
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      s_.push_back(static_cast<char>(static_cast<std::make_unsigned_t<T>>(v) >> (8 * i)));
    }
    return *this;
  }
  // A 32-bit byte count followed by the bytes, without a terminator: "pw" is 02 00 00 00 70 77. A
  // NUL inside the text is carried like any other byte.
  Raw& Str(std::string_view v) {
    Int(static_cast<uint32_t>(v.size()));
    s_.append(v);
    return *this;
  }
  std::string Text() const { return s_; }

 private:
  std::string s_;
};

// A request datagram as the format lays it out; each part can be replaced.
struct RequestParts {
  uint8_t version = kChannelVersion;
  uint8_t route = 1;
  std::string client = "192.0.2.1";
  std::string username = "ivan";
  std::string password = "pw";
  int64_t width = 1280, height = 1024, depth = 24;
  // Serves both as the count written to the datagram and as the number of monitors rawRequest
  // appends.
  uint16_t monitors = 0;
  std::string desktop = "fly-wm";
  std::string app;
  // Bytes rather than bools, so that a test can send a value such as 2.
  uint8_t keepAlive = 0, hardware = 0;
};

// The fields carry no names, so their order here must match the decoder's. A field moved or left
// out makes the decoder read the following bytes as something else.
std::string rawRequest(const RequestParts& p) {
  Raw r(p.version, 2);
  r.Int<uint32_t>(1).Int(p.route).Str(p.client).Str(p.username).Str(p.password);
  r.Int(p.width).Int(p.height).Int(p.depth).Int(p.monitors);
  // Appends as many monitors as the count claims, four 8-byte integers each. With 65 of them the
  // datagram is complete, so it is refused for the count and not for being cut short.
  for (uint16_t i = 0; i < p.monitors; ++i)
    r.Int<int64_t>(0).Int<int64_t>(0).Int<int64_t>(1).Int<int64_t>(1);
  r.Str(p.desktop).Str(p.app).Int(p.keepAlive).Int(p.hardware);
  return r.Text();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The header count comes from the list itself and therefore always agrees with the pairs that
// follow, even when there are more than the format allows.
std::string rawAnswer(uint16_t status, const Headers& headers, std::string_view body = {}) {
  Raw r(kChannelVersion, 4);
  r.Int<uint32_t>(3).Int(status).Int(static_cast<uint16_t>(headers.size()));
  for (const auto& [name, value] : headers) r.Str(name).Str(value);
  return r.Str(body).Text();
}

// Each message, encoded, comes back from `decode` as it was.
template <typename Message>
void expectRoundTrips(const std::vector<Message>& messages,
                      std::expected<Message, Error> (*decode)(std::string_view)) {
  for (const Message& msg : messages) {
    std::expected<std::string, Error> text = EncodeMessage(msg);
    // An ASSERT leaves just this helper, not the test that called it, so a failure among the
    // worker's messages does not keep the monitor's from being checked.
    ASSERT_TRUE(text) << text.error().Text();
    std::expected<Message, Error> back = decode(*text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, msg);
  }
}

TEST(ChannelTest, MessagesComeBackAsTheyWereSent) {
  // The second request fills several fields to their bounds at once. User name, password, app and
  // 64 monitors of 32 bytes take 256 + 4096 + 4096 + 2048 = 10496 bytes, well inside the 65536 of
  // a datagram, so the separate bounds do not collide with the total one.
  const std::vector<WorkerMessage> fromWorker = {
      WorkerReady{}, request(), [] {
        SessionRequest r = request();
        r.route = SessionRoute::Auth;
        // An empty client address is valid, unlike an empty user name, password or desktop.
        r.client = "";
        r.data.Orientation.assign(kMaxMonitors, {1, 2, 3, 4});
        r.data.Username.assign(kMaxUsername, 'u');
        // Bytes of ff are not valid UTF-8; the channel must carry a password as plain bytes
        // without checking its encoding.
        r.data.Password.assign(kMaxPassword, '\xff');
        r.data.App.assign(kMaxApp, ' ');
        r.data.HardwareAccelerated = true;
        return r;
      }()};
  // The largest 32-bit id and a body exactly at its bound are the edges here. The statuses -1, 2
  // and 3 pass, while 4 is refused in the table further down.
  const std::vector<MonitorMessage> fromMonitor = {
      ConnStatusUpdate{-1}, ConnStatusUpdate{2}, ConnStatusUpdate{3},
      SessionAnswer{.id = 9, .status = 200},
      SessionAnswer{
          .id = 0xffffffff,
          .status = 429,
          .headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "60"}},
          .body = std::string(kMaxAnswerBody, 'x')}};
  expectRoundTrips(fromWorker, DecodeWorkerMessage);
  expectRoundTrips(fromMonitor, DecodeMonitorMessage);
}

// Every prefix of a valid datagram is cut short, and a byte more is left over: no message is
// read from part of one or from one and a bit.
TEST(ChannelTest, RefusesCutAndLongerDatagrams) {
  const std::string text = *EncodeMessage(WorkerMessage(request()));
  // Starts at 0, so an empty datagram is refused as cut short too. Each cut must be noticed at the
  // field where it falls, including cuts in the middle of an integer or a length.
  for (std::size_t n = 0; n < text.size(); ++n) {
    std::expected<WorkerMessage, Error> got = DecodeWorkerMessage(text.substr(0, n));
    ASSERT_FALSE(got) << "prefix of " << n << " bytes";
    EXPECT_NE(got.error().Text().find("cut short"), std::string::npos) << got.error().Text();
  }
  // Reading the last field is not enough: the decoder also has to find that nothing is left over.
  std::expected<WorkerMessage, Error> longer = DecodeWorkerMessage(text + "x");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Text(), "channel message: 1 bytes after its end");

  const std::string answer =
      *EncodeMessage(MonitorMessage(SessionAnswer{.id = 1, .status = 409, .body = "{}"}));
  for (std::size_t n = 0; n < answer.size(); ++n) {
    EXPECT_FALSE(DecodeMonitorMessage(answer.substr(0, n))) << "prefix of " << n << " bytes";
  }
  EXPECT_FALSE(DecodeMonitorMessage(answer + "x"));
}

// The decoder's error, empty where it takes the datagram.
template <typename Message>
std::string refusal(const std::expected<Message, Error>& got) {
  // The conditional keeps error() from being called on a decoded message. An accepted datagram and
  // a refused one can then be compared with the same expected string.
  return got ? "" : got.error().Text();
}

// Each end refuses what its peer may not send: the monitor what a taken-over worker could
// forge, the worker what no monitor sends.
TEST(ChannelTest, RefusesWhatNoHonestPeerSends) {
  // Each change works on fresh default parts, so a case breaks just what it names. The parameter
  // type also fixes what auto& means in the lambdas passed in.
  auto with = [](const std::function<void(RequestParts&)>& change) {
    RequestParts p;
    change(p);
    return rawRequest(p);
  };
  // Names the sender, not the reader: a datagram from Worker goes through the decoder that the
  // monitor uses, and the other way round.
  enum class From { Worker, Monitor };
  using enum From;
  // Each side has one accepted row, which shows that the base datagram is good. A client length of
  // 60 is within the bound of 64 but has no bytes behind it, so it must fail as cut short and not
  // as too long.
  const struct {
    From from;
    std::string name;
    // An owning string that may hold NUL bytes. Texts with an inner NUL are built with their
    // length, as in std::string("root\0x", 6); from the literal alone the string would end after
    // "root".
    std::string datagram;
    // Where several things are wrong, the text also pins which check comes first. The oversized
    // monitor datagram is full of 03 bytes, so its version is wrong as well, yet the expected
    // error is about its size.
    std::string want;  // the error's text
  } cases[] = {
      {Worker, "the plain request", rawRequest({}), ""},
      {Worker, "another version", with([](auto& p) { p.version = 2; }),
       "channel message: version 2, expected 1"},
      {Worker, "a monitor's type", Raw(kChannelVersion, 3).Int<int32_t>(2).Text(),
       "channel message: type 3 is not a worker's"},
      {Worker, "an unknown type", Raw(kChannelVersion, 200).Text(),
       "channel message: type 200 is not a worker's"},
      {Worker, "no route", with([](auto& p) { p.route = 3; }), "channel message: route 3 is none"},
      {Worker, "user name past its bound",
       with([](auto& p) { p.username.assign(kMaxUsername + 1, 'u'); }),
       "channel message: username: 257 bytes, at most 256"},
      {Worker, "password past its bound",
       with([](auto& p) { p.password.assign(kMaxPassword + 1, 'p'); }),
       "channel message: password: 4097 bytes, at most 4096"},
      {Worker, "desktop past its bound",
       with([](auto& p) { p.desktop.assign(kMaxDesktop + 1, 'd'); }),
       "channel message: desktop: 257 bytes, at most 256"},
      {Worker, "app past its bound", with([](auto& p) { p.app.assign(kMaxApp + 1, 'a'); }),
       "channel message: app: 4097 bytes, at most 4096"},
      {Worker, "client address past its bound",
       with([](auto& p) { p.client.assign(kMaxClientAddress + 1, '1'); }),
       "channel message: client address: 65 bytes, at most 64"},
      {Worker, "too many monitors", with([](auto& p) { p.monitors = kMaxMonitors + 1; }),
       "channel message: orientation: 65 items, at most 64"},
      {Worker, "a length that claims more than is there",
       Raw(kChannelVersion, 2).Int<uint32_t>(1).Int<uint8_t>(1).Int<uint32_t>(60).Text(),
       "channel message: cut short in client address"},
      {Worker, "a user name with NUL",
       with([](auto& p) { p.username = std::string("root\0x", 6); }),
       "channel message: username holds a control character"},
      {Worker, "a user name with a line end", with([](auto& p) { p.username = "ivan\nforged"; }),
       "channel message: username holds a control character"},
      {Worker, "no user name", with([](auto& p) { p.username.clear(); }),
       "channel message: invalid username or password"},
      {Worker, "no password", with([](auto& p) { p.password.clear(); }),
       "channel message: invalid username or password"},
      {Worker, "a password with NUL", with([](auto& p) { p.password = std::string("a\0b", 3); }),
       "channel message: password holds a NUL byte"},
      {Worker, "a desktop with a control byte", with([](auto& p) { p.desktop = "fly\x1bwm"; }),
       "channel message: desktop holds a control character"},
      {Worker, "no desktop", with([](auto& p) { p.desktop.clear(); }),
       "channel message: desktop is empty"},
      {Worker, "an app with NUL", with([](auto& p) { p.app = std::string("xterm\0-e", 8); }),
       "channel message: app holds a NUL byte"},
      {Worker, "zero width", with([](auto& p) { p.width = 0; }),
       "channel message: width, height and depth must not be 0"},
      {Worker, "zero height", with([](auto& p) { p.height = 0; }),
       "channel message: width, height and depth must not be 0"},
      {Worker, "zero depth", with([](auto& p) { p.depth = 0; }),
       "channel message: width, height and depth must not be 0"},
      {Worker, "a switch that is neither", with([](auto& p) { p.keepAlive = 2; }),
       "channel message: keep_alive: 2 is not 0 or 1"},
      {Worker, "a client that is no address", with([](auto& p) { p.client = "1.2.3.4 forged"; }),
       "channel message: client address holds a character no address has"},
      {Worker, "a datagram past the bound", std::string(kMaxChannelMessage + 1, '\x01'),
       "channel message: 65537 bytes, at most 65536"},
      {Monitor, "a plain answer", rawAnswer(401, {{"Content-Type", "text/plain"}}, "wrong\n"), ""},
      {Monitor, "a worker's type", Raw(kChannelVersion, 1).Text(),
       "channel message: type 1 is not a monitor's"},
      {Monitor, "a status below 100", rawAnswer(99, {}),
       "channel message: status 99 is no HTTP status"},
      {Monitor, "a status past 599", rawAnswer(600, {}),
       "channel message: status 600 is no HTTP status"},
      {Monitor, "too many headers",
       rawAnswer(200, std::vector<std::pair<std::string, std::string>>(kMaxAnswerHeaders + 1,
                                                                       {"A", "b"})),
       "channel message: headers: 5 items, at most 4"},
      {Monitor, "a header name with a blank", rawAnswer(200, {{"Set Cookie", "x"}}),
       "channel message: header name holds a non-token character"},
      {Monitor, "an empty header name", rawAnswer(200, {{"", "x"}}),
       "channel message: header name is empty"},
      {Monitor, "a header value that splits the answer",
       rawAnswer(200, {{"A", "b\r\nSet-Cookie: x"}}),
       "channel message: header value holds a line end or NUL"},
      {Monitor, "a body past its bound", rawAnswer(200, {}, std::string(kMaxAnswerBody + 1, 'x')),
       "channel message: body: 32769 bytes, at most 32768"},
      {Monitor, "a connection status that is none", Raw(kChannelVersion, 3).Int<int32_t>(4).Text(),
       "channel message: connection status 4 is none"},
      {Monitor, "another version", Raw(2, 3).Int<int32_t>(0).Text(),
       "channel message: version 2, expected 1"},
      {Monitor, "a datagram past the bound", std::string(kMaxChannelMessage + 1, '\x03'),
       "channel message: 65537 bytes, at most 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.from == Worker ? refusal(DecodeWorkerMessage(c.datagram))
                               : refusal(DecodeMonitorMessage(c.datagram)),
              c.want);
  }
}

// The sender applies the bounds too, so a field that is too long is reported where it arises
// instead of being refused at the other end.
TEST(ChannelTest, EncodingRefusesFieldsPastTheirBounds) {
  const std::vector<std::pair<std::string, std::function<void(SessionRequest&)>>> requests = {
      {"username", [](auto& r) { r.data.Username.assign(kMaxUsername + 1, 'u'); }},
      {"password", [](auto& r) { r.data.Password.assign(kMaxPassword + 1, 'p'); }},
      {"desktop", [](auto& r) { r.data.Desktop.assign(kMaxDesktop + 1, 'd'); }},
      {"app", [](auto& r) { r.data.App.assign(kMaxApp + 1, 'a'); }},
      {"client address", [](auto& r) { r.client.assign(kMaxClientAddress + 1, '1'); }},
      {"orientation", [](auto& r) { r.data.Orientation.resize(kMaxMonitors + 1); }},
  };
  // The field name doubles as the expected start of the error, for example "channel message: app:
  // ". The rest, with its numbers, is not compared here.
  for (const auto& [field, change] : requests) {
    SessionRequest r = request();
    change(r);
    std::expected<std::string, Error> got = EncodeMessage(WorkerMessage(r));
    ASSERT_FALSE(got) << field;
    EXPECT_TRUE(got.error().Text().starts_with("channel message: " + field + ": "))
        << got.error().Text();
  }
  EXPECT_FALSE(EncodeMessage(
      MonitorMessage(SessionAnswer{.status = 200, .body = std::string(kMaxAnswerBody + 1, 'x')})));
  EXPECT_FALSE(EncodeMessage(MonitorMessage(SessionAnswer{
      .status = 200,
      .headers = std::vector<std::pair<std::string, std::string>>(kMaxAnswerHeaders + 1)})));
}

// The bounds of a request body hold on the HTTP side too, so an honest worker never sends what
// the monitor refuses.
TEST(ChannelTest, WhatTheBodyDecoderGivesPassesTheMonitor) {
  // The first body gives no sizes and no desktop. It passes because the body decoder has filled in
  // its defaults; sent on as zeros and an empty desktop, it would be refused. Monitors get no such
  // defaults, so {"x":1} travels with zero width and height and must still be accepted.
  const std::string_view bodies[] = {
      R"({"username":"u","password":"p"})",
      R"({"username":"u","password":"p","width":-5,"height":-1,"depth":-24,"app":"x"})",
      R"({"username":"u","password":"p","orientation":[{"x":1},{"y":2,"width":3}]})",
  };
  for (std::string_view body : bodies) {
    std::expected<AuthData, Error> data = unmarshalJSON(body);
    ASSERT_TRUE(data) << body;
    // This client address mixes colons, letters, digits and dots, so the decoder's check on
    // address characters has to allow all of these.
    SessionRequest r{
        .id = 1, .route = SessionRoute::Auth, .client = "::ffff:192.0.2.1", .data = *data};
    std::expected<std::string, Error> text = EncodeMessage(WorkerMessage(r));
    ASSERT_TRUE(text) << body;
    std::expected<WorkerMessage, Error> back = DecodeWorkerMessage(*text);
    ASSERT_TRUE(back) << body << ": " << back.error().Text();
    EXPECT_EQ(std::get<SessionRequest>(*back), r);
  }
}

struct Pair {
  UniqueFd a, b;
};

// SOCK_SEQPACKET keeps the boundaries between messages and, being connected, lets one end notice
// that the other has closed. The channel relies on both.
Pair seqpacketPair() {
  int fds[2];
  // A gtest ASSERT needs a function returning void, so this one can merely record the failure and
  // carry on.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(ChannelTest, DatagramsOnTheSocket) {
  Pair p = seqpacketPair();
  std::string buf;
  std::expected<bool, Error> got = ReceiveDatagram(p.b.Get(), buf);
  // ReceiveDatagram has three outcomes: true with the datagram in buf, false when nothing is
  // waiting, and an error. The outer check alone therefore does not mean that something was read.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "nothing was sent";

  // SendDatagram returns an Error that tests false on success, so ASSERT_FALSE here means that the
  // datagram was sent.
  ASSERT_FALSE(SendDatagram(p.a.Get(), "one", 1s));
  // A datagram past the bound is refused and gone; the one after it is read as it was.
  const std::string huge(kMaxChannelMessage + 10, 'x');
  // Goes straight to the socket, so that an oversized datagram reaches the receiver whatever
  // SendDatagram makes of its size.
  ASSERT_EQ(::send(p.a.Get(), huge.data(), huge.size(), 0), static_cast<ssize_t>(huge.size()));
  ASSERT_FALSE(SendDatagram(p.a.Get(), "two", 1s));

  got = ReceiveDatagram(p.b.Get(), buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(buf, "one");
  got = ReceiveDatagram(p.b.Get(), buf);
  // The error gives the full size, 65536 + 10 = 65546, although the datagram is over the limit. It
  // concerns this datagram alone: the channel stays usable and the next read gives "two".
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "channel message: 65546 bytes, at most 65536");
  got = ReceiveDatagram(p.b.Get(), buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(buf, "two");

  // The queue was emptied above, so the read that follows meets the closed end and not a waiting
  // datagram. Reading and sending must both report the same ErrChannelClosed.
  p.a.Reset();
  got = ReceiveDatagram(p.b.Get(), buf);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrChannelClosed));
  EXPECT_TRUE(Is(SendDatagram(p.b.Get(), "x", 1s), ErrChannelClosed));
}

// A peer that reads nothing cannot hold the sender past its deadline.
TEST(ChannelTest, SendGivesUpWhenThePeerReadsNothing) {
  Pair p = seqpacketPair();
  const std::string msg(4096, 'x');
  Error err;
  // Sends succeed while the socket has room, and the loop ends with the first error. The cap of
  // 100,000 rounds keeps the test from running on forever should the socket never fill.
  for (int i = 0; i < 100'000 && !err; ++i) err = SendDatagram(p.a.Get(), msg, 10ms);
  ASSERT_TRUE(err) << "the socket never filled";
  EXPECT_EQ(err.Text(), "send channel message: no room within its deadline");
}

}  // namespace
}  // namespace plimo::server
