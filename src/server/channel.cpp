#include "server/channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "runtime/secret.h"
#include "server/body.h"

namespace plimo::server {
namespace {

enum class MessageType : uint8_t {
  WorkerReady = 1,
  SessionRequest = 2,
  ConnStatusUpdate = 3,
  SessionAnswer = 4,
};

//------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  explicit Writer(MessageType type) {
    out_.push_back(static_cast<char>(kChannelVersion));
    out_.push_back(static_cast<char>(type));
  }

  template <typename T>
  void Int(T v) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<char>(u >> (8 * i)));
  }

  // An error when `s` is past `bound`: the message is then not sent at all.
  [[nodiscard]] Error Str(std::string_view field, std::string_view s, std::size_t bound) {
    if (s.size() > bound)
      return Errorf("channel message: {}: {} bytes, at most {}", field, s.size(), bound);
    Int(static_cast<uint32_t>(s.size()));
    out_.append(s);
    return {};
  }

  std::expected<std::string, Error> Done() {
    if (out_.size() > kMaxChannelMessage) {
      return std::unexpected(
          Errorf("channel message: {} bytes, at most {}", out_.size(), kMaxChannelMessage));
    }
    return std::move(out_);
  }

 private:
  std::string out_;
};

//------------------------------------------------------------------------------
// Reading

// Reads fields off a datagram; the first failure sticks and every later read returns zero or
// empty, so a decoder checks once at the end (and before it trusts a count).
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  template <typename T>
  T Int(std::string_view field) {
    if (err_) return T{};
    if (in_.size() < sizeof(T)) {
      fail(Errorf("channel message: cut short in {}", field));
      return T{};
    }
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      u |= static_cast<U>(static_cast<U>(static_cast<unsigned char>(in_[i])) << (8 * i));
    }
    in_.remove_prefix(sizeof(T));
    return static_cast<T>(u);
  }

  bool Bool(std::string_view field) {
    const uint8_t v = Int<uint8_t>(field);
    if (v > 1) fail(Errorf("channel message: {}: {} is not 0 or 1", field, v));
    return v == 1;
  }

  std::string Str(std::string_view field, std::size_t bound) {
    const uint32_t size = Int<uint32_t>(field);
    if (err_) return {};
    if (size > bound) {
      fail(Errorf("channel message: {}: {} bytes, at most {}", field, size, bound));
      return {};
    }
    if (in_.size() < size) {
      fail(Errorf("channel message: cut short in {}", field));
      return {};
    }
    std::string s(in_.substr(0, size));
    in_.remove_prefix(size);
    return s;
  }

  // The count of a list, once checked against `bound`.
  std::size_t Count(std::string_view field, std::size_t bound) {
    const uint16_t n = Int<uint16_t>(field);
    if (n > bound) {
      fail(Errorf("channel message: {}: {} items, at most {}", field, n, bound));
      return 0;
    }
    return n;
  }

  Error Failed() const { return err_; }

  void fail(Error err) {
    if (!err_) err_ = std::move(err);
  }

  // The first failure, or a left-over byte.
  Error Finish() {
    if (!err_ && !in_.empty()) {
      fail(Errorf("channel message: {} bytes after its end", in_.size()));
    }
    return err_;
  }

 private:
  std::string_view in_;
  Error err_;
};

// A datagram within the bound and of this version: its type, and a reader at its first field.
struct Opened {
  Reader reader;
  MessageType type;
};

std::expected<Opened, Error> openMessage(std::string_view datagram) {
  if (datagram.size() > kMaxChannelMessage) {
    return std::unexpected(
        Errorf("channel message: {} bytes, at most {}", datagram.size(), kMaxChannelMessage));
  }
  Reader r(datagram);
  const uint8_t version = r.Int<uint8_t>("version");
  const uint8_t type = r.Int<uint8_t>("type");
  if (Error err = r.Failed()) return std::unexpected(err);
  if (version != kChannelVersion) {
    return std::unexpected(
        Errorf("channel message: version {}, expected {}", version, kChannelVersion));
  }
  return Opened{.reader = r, .type = static_cast<MessageType>(type)};
}

bool isTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What an accepted socket's address gives (IPv4 or IPv6 text, or empty): no blank, no control
// byte, nothing a record or the guessing table could read otherwise.
Error checkClient(std::string_view client) {
  for (char c : client) {
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != '.' &&
        c != ':') {
      return New("channel message: client address holds a character no address has");
    }
  }
  return {};
}

std::expected<WorkerMessage, Error> readRequest(Reader& r) {
  SessionRequest req;
  req.id = r.Int<uint32_t>("id");
  const uint8_t route = r.Int<uint8_t>("route");
  if (route != static_cast<uint8_t>(SessionRoute::Auth) &&
      route != static_cast<uint8_t>(SessionRoute::App)) {
    r.fail(Errorf("channel message: route {} is none", route));
  }
  req.route = static_cast<SessionRoute>(route);
  req.client = r.Str("client address", kMaxClientAddress);
  models::AuthData& d = req.data;
  d.Username = r.Str("username", kMaxUsername);
  d.Password = r.Str("password", kMaxPassword);
  d.Width = r.Int<int64_t>("width");
  d.Height = r.Int<int64_t>("height");
  d.Depth = r.Int<int64_t>("depth");
  const std::size_t monitors = r.Count("orientation", kMaxMonitors);
  for (std::size_t i = 0; i < monitors; ++i) {
    models::Orientation o;
    o.X = r.Int<int64_t>("orientation x");
    o.Y = r.Int<int64_t>("orientation y");
    o.Width = r.Int<int64_t>("orientation width");
    o.Height = r.Int<int64_t>("orientation height");
    d.Orientation.push_back(o);
  }
  d.Desktop = r.Str("desktop", kMaxDesktop);
  d.App = r.Str("app", kMaxApp);
  d.KeepAlive = r.Bool("keep_alive");
  d.HardwareAccelerated = r.Bool("hardware_accelerated");
  Error err = r.Finish();
  if (!err) err = checkClient(req.client);
  if (!err) {
    if (Error bad = CheckRequestFields(d)) err = Wrapf(bad, "channel message: {}", bad);
  }
  if (err) {
    WipeString(d.Password);
    return std::unexpected(err);
  }
  return req;
}

std::expected<MonitorMessage, Error> readAnswer(Reader& r) {
  SessionAnswer ans;
  ans.id = r.Int<uint32_t>("id");
  ans.status = r.Int<uint16_t>("status");
  const std::size_t headers = r.Count("headers", kMaxAnswerHeaders);
  for (std::size_t i = 0; i < headers; ++i) {
    std::string name = r.Str("header name", kMaxHeaderName);
    std::string value = r.Str("header value", kMaxHeaderValue);
    ans.headers.emplace_back(std::move(name), std::move(value));
  }
  ans.body = r.Str("body", kMaxAnswerBody);
  if (Error err = r.Finish()) return std::unexpected(err);
  if (ans.status < 100 || ans.status > 599) {
    return std::unexpected(Errorf("channel message: status {} is no HTTP status", ans.status));
  }
  for (const auto& [name, value] : ans.headers) {
    if (name.empty()) return std::unexpected(New("channel message: header name is empty"));
    for (char c : name) {
      if (!isTokenChar(c)) {
        return std::unexpected(New("channel message: header name holds a non-token character"));
      }
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(New("channel message: header value holds a line end or NUL"));
    }
  }
  return ans;
}

}  // namespace

//------------------------------------------------------------------------------
// Messages

std::expected<std::string, Error> EncodeMessage(const WorkerMessage& msg) {
  if (std::holds_alternative<WorkerReady>(msg)) return Writer(MessageType::WorkerReady).Done();
  const SessionRequest& req = std::get<SessionRequest>(msg);
  const models::AuthData& d = req.data;
  if (d.Orientation.size() > kMaxMonitors) {
    return std::unexpected(Errorf("channel message: orientation: {} items, at most {}",
                                  d.Orientation.size(), kMaxMonitors));
  }
  Writer w(MessageType::SessionRequest);
  w.Int(req.id);
  w.Int(static_cast<uint8_t>(req.route));
  Error err = w.Str("client address", req.client, kMaxClientAddress);
  if (!err) err = w.Str("username", d.Username, kMaxUsername);
  if (!err) err = w.Str("password", d.Password, kMaxPassword);
  if (err) return std::unexpected(err);
  w.Int(d.Width);
  w.Int(d.Height);
  w.Int(d.Depth);
  w.Int(static_cast<uint16_t>(d.Orientation.size()));
  for (const models::Orientation& o : d.Orientation) {
    w.Int(o.X);
    w.Int(o.Y);
    w.Int(o.Width);
    w.Int(o.Height);
  }
  err = w.Str("desktop", d.Desktop, kMaxDesktop);
  if (!err) err = w.Str("app", d.App, kMaxApp);
  if (err) return std::unexpected(err);
  w.Int(static_cast<uint8_t>(d.KeepAlive));
  w.Int(static_cast<uint8_t>(d.HardwareAccelerated));
  return w.Done();
}

std::expected<std::string, Error> EncodeMessage(const MonitorMessage& msg) {
  if (const auto* update = std::get_if<ConnStatusUpdate>(&msg)) {
    Writer w(MessageType::ConnStatusUpdate);
    w.Int(update->status);
    return w.Done();
  }
  const SessionAnswer& ans = std::get<SessionAnswer>(msg);
  if (ans.headers.size() > kMaxAnswerHeaders) {
    return std::unexpected(Errorf("channel message: headers: {} items, at most {}",
                                  ans.headers.size(), kMaxAnswerHeaders));
  }
  Writer w(MessageType::SessionAnswer);
  w.Int(ans.id);
  w.Int(ans.status);
  w.Int(static_cast<uint16_t>(ans.headers.size()));
  for (const auto& [name, value] : ans.headers) {
    Error err = w.Str("header name", name, kMaxHeaderName);
    if (!err) err = w.Str("header value", value, kMaxHeaderValue);
    if (err) return std::unexpected(err);
  }
  if (Error err = w.Str("body", ans.body, kMaxAnswerBody)) return std::unexpected(err);
  return w.Done();
}

std::expected<WorkerMessage, Error> DecodeWorkerMessage(std::string_view datagram) {
  std::expected<Opened, Error> opened = openMessage(datagram);
  if (!opened) return std::unexpected(opened.error());
  Reader& r = opened->reader;
  switch (opened->type) {
    case MessageType::WorkerReady:
      if (Error err = r.Finish()) return std::unexpected(err);
      return WorkerReady{};
    case MessageType::SessionRequest:
      return readRequest(r);
    default:
      return std::unexpected(Errorf("channel message: type {} is not a worker's",
                                    static_cast<unsigned>(opened->type)));
  }
}

std::expected<MonitorMessage, Error> DecodeMonitorMessage(std::string_view datagram) {
  std::expected<Opened, Error> opened = openMessage(datagram);
  if (!opened) return std::unexpected(opened.error());
  Reader& r = opened->reader;
  switch (opened->type) {
    case MessageType::ConnStatusUpdate: {
      ConnStatusUpdate update{.status = r.Int<int32_t>("status")};
      if (Error err = r.Finish()) return std::unexpected(err);
      if (update.status < -1 || update.status > 3) {
        return std::unexpected(
            Errorf("channel message: connection status {} is none", update.status));
      }
      return update;
    }
    case MessageType::SessionAnswer:
      return readAnswer(r);
    default:
      return std::unexpected(Errorf("channel message: type {} is not a monitor's",
                                    static_cast<unsigned>(opened->type)));
  }
}

//------------------------------------------------------------------------------
// The socket

Error SendDatagram(int fd, std::string_view datagram, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const ssize_t n = ::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(datagram.size())) return {};
    if (n >= 0) return New("send channel message: cut short");
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return ErrChannelClosed;
    if (errno != EAGAIN) return SysError("send channel message", errno);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return New("send channel message: no room within its deadline");
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ms =
        static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return SysError("poll channel", errno);
  }
}

std::expected<bool, Error> ReceiveDatagram(int fd, std::string& buffer) {
  for (;;) {
    // Its length first, so that the buffer takes no more than the datagram: one of the bound's
    // size would keep 64 KiB in each process, and be written whole for every message.
    ssize_t n = ::recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > kMaxChannelMessage) {
        (void)::recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
        buffer.clear();
        return std::unexpected(
            Errorf("channel message: {} bytes, at most {}", n, kMaxChannelMessage));
      }
      buffer.resize(static_cast<std::size_t>(n));
      // The only reader: the datagram just measured is the one read.
      n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n > 0) {
        if (static_cast<std::size_t>(n) != buffer.size()) {
          buffer.clear();
          return std::unexpected(New("receive channel message: its length changed"));
        }
        return true;
      }
    }
    // SOCK_SEQPACKET has no empty datagram to tell from the end: 0 is the peer's close.
    if (n == 0) {
      buffer.clear();
      return std::unexpected(ErrChannelClosed);
    }
    if (errno == EINTR) continue;
    buffer.clear();
    if (errno == EAGAIN) return false;
    if (errno == ECONNRESET) return std::unexpected(ErrChannelClosed);
    return std::unexpected(SysError("receive channel message", errno));
  }
}

}  // namespace plimo::server
