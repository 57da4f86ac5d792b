


#include "server/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include "logger/logger.h"
#include "runtime/handler_pool.h"
#include "runtime/secret.h"
#include "runtime/text.h"
#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"
#include "runtime/unique_fd.h"
#include "server/tls_stream.h"

namespace plimo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Steps of the I/O thread per pass: a record waits at most this many steps (well under a
// millisecond) however busy the server is.
constexpr std::size_t kPassSteps = 64;

std::string openSslError(std::string_view what) {
  unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ::ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Errors that end a connection without anything to answer.
bool quietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == ssl::error::stream_truncated ||
         ec == asio::error::bad_descriptor;
}

bool temporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The connection is gone before we took it, or another wake-up took it: wait for the next.
bool skippedAccept(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
         err == EPROTO;
}

// The I/O context's own executor rather than the type-erased one: the hot path copies, compares
// and dispatches through it for every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;

// Room for a usual request, taken before it is read: a buffer that grows leaves its old copy
// unwiped.
constexpr std::size_t kRequestRoom = 4096;

// The bound on open connections: the one asked for, lowered to what the descriptor limit leaves
// the connections (half of a limit too small to keep the whole reserve).
std::size_t connectionBound(std::size_t asked) {
  asked = std::max<std::size_t>(asked, 1);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return asked;
  const rlim_t room = lim.rlim_cur > 2 * kReservedDescriptors ? lim.rlim_cur - kReservedDescriptors
                                                              : lim.rlim_cur / 2;
  return std::clamp<std::size_t>(room, 1, asked);
}

// A request parser that bounds the header's fields in number and, with the request line, in
// bytes: a header of many tiny fields costs far more than its bytes once stored, and Beast's own
// byte limit leaves the request line out and is met only by what one read brought.
class RequestParser : public http::request_parser<http::string_body> {
 public:
  RequestParser(std::size_t maxFields, std::size_t maxBytes)
      : maxFields_(maxFields), maxBytes_(maxBytes) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxBytes, UINT32_MAX)));
  }

 private:
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     error_code& ec) override {
    if (fields_ == 0) {
      // "METHOD target HTTP/1.1\r\n"
      bytes_ = get().method_string().size() + get().target().size() + 12;
    }
    bytes_ += nameString.size() + value.size() + 4;  // "name: value\r\n"
    if (++fields_ > maxFields_ || bytes_ + 2 > maxBytes_) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }

  const std::size_t maxFields_;
  const std::size_t maxBytes_;
  std::size_t fields_ = 0;
  std::size_t bytes_ = 0;
};

// Overwrites every byte the buffer holds, consumed ones included; keeps the unread bytes (a
// pipelined next request) when asked.
void wipeBuffer(beast::flat_buffer& buffer, bool keepUnread) {
  std::string rest;
  if (keepUnread) rest = beast::buffers_to_string(buffer.data());
  buffer.clear();
  auto all = buffer.prepare(buffer.capacity());
  if (all.size() > 0) ::explicit_bzero(all.data(), all.size());
  if (!rest.empty()) {
    auto dst = buffer.prepare(rest.size());
    std::memcpy(dst.data(), rest.data(), rest.size());
    buffer.commit(rest.size());
    WipeString(rest);
  }
}

std::expected<tcp::endpoint, Error> resolveListen(asio::io_context& io, const std::string& address,
                                                  bool tls) {
  std::string host, port;
  size_t colon = address.rfind(':');
  if (address.empty()) {
    port = tls ? "443" : "80";
  } else if (colon == std::string::npos) {
    return std::unexpected(Errorf("listen tcp {}: address {}: missing port in address", address,
                                  address));
  } else {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (port.empty()) port = tls ? "443" : "80";
  }
  error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return std::unexpected(Errorf("listen tcp {}: {}", address, ec ? ec.message() : "no address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  if (host.empty()) ep = tcp::endpoint(tcp::v6(), ep.port());  // both stacks where possible
  return ep;
}

}  // namespace

Response PlainText(const RequestHeader& req, http::status status, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

std::string WireText(const Response& res) {
  const std::string_view reason = res.reason();
  std::size_t size = 13 + reason.size() + 2 + 2 + res.body().size();
  for (const auto& f : res) size += f.name_string().size() + 2 + f.value().size() + 2;
  std::string out;
  out.reserve(size);
  // "HTTP/X.Y ### "
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& f : res) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  out += res.body();
  return out;
}

Response NotFound(const RequestHeader& req) {
  return PlainText(req, http::status::not_found, "404 page not found\n");
}

std::expected<std::shared_ptr<ssl::context>, Error> LoadKeyPair(const std::string& certFile,
                                                                const std::string& keyFile) {
  for (const std::string& path : {certFile, keyFile}) {
    if (::access(path.c_str(), R_OK) != 0) return std::unexpected(SysError("open " + path, errno));
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ::ERR_clear_error();
  ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ::SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  ::SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (::SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1) {
    return std::unexpected(New(openSslError("tls: failed to load certificate " + certFile)));
  }
  if (::SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(New(openSslError("tls: failed to load private key " + keyFile)));
  }
  if (::SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(New(openSslError("tls: private key does not match public key")));
  }
  return ctx;
}

Error RequireClientCertificates(ssl::context& ctx, const std::string& caFile) {
  if (::access(caFile.c_str(), R_OK) != 0) return SysError("open " + caFile, errno);
  ::ERR_clear_error();
  // The names first: a file without a certificate fails here, before ctx is touched.
  STACK_OF(X509_NAME)* names = ::SSL_load_client_CA_file(caFile.c_str());
  if (names == nullptr) {
    return New(openSslError("tls: no CA certificate in " + caFile));
  }
  SSL_CTX* native = ctx.native_handle();
  if (::SSL_CTX_load_verify_locations(native, caFile.c_str(), nullptr) != 1) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return New(openSslError("tls: failed to load client CA certificates " + caFile));
  }
  ::SSL_CTX_set_client_CA_list(native, names);  // takes the names
  // Without a session context, OpenSSL fails the handshake of a client that resumes its TLS 1.3
  // session: a broker reconnecting.
  static constexpr unsigned char kSessionContext[] = "plimo-launcher";
  ::SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  ::SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return {};
}

// A request body the I/O thread has read, on its way to a handler. What the handler leaves of
// it is wiped when the last owner lets go, whichever thread that is.
class HttpServer::ReadyBody : public BodyReader {
 public:
  ReadyBody(std::expected<std::string, Error> body, std::string clientAddress)
      : body_(std::move(body)), clientAddress_(std::move(clientAddress)) {}
  ~ReadyBody() override {
    if (body_) WipeString(*body_);
  }
  ReadyBody(const ReadyBody&) = delete;
  ReadyBody& operator=(const ReadyBody&) = delete;

  std::expected<std::string, Error> Read() override {
    if (read_) return std::unexpected(New("http: body already read"));
    read_ = true;
    return std::move(body_);
  }
  std::string ClientAddress() const override { return clientAddress_; }

 private:
  std::expected<std::string, Error> body_;
  const std::string clientAddress_;
  bool read_ = false;
};

// One accepted connection. Lives on the I/O thread; handler threads reach it only through
// posts, so none of its members needs a lock.
class HttpServer::Connection : public std::enable_shared_from_this<HttpServer::Connection> {
 public:
  explicit Connection(HttpServer* server) : server_(server) {
    server_->connections_.insert(this);
    rest();
  }
  virtual ~Connection() {
    leaveRest();
    leaveWriting();
    leaveReading();
    if (server_->victim_ == this) server_->victim_ = nullptr;
    server_->connections_.erase(this);
    server_->checkDrained();
    server_->makeRoom();
  }

  virtual void Start() = 0;
  virtual void Close() = 0;
  virtual void ReadBody(std::function<void(std::expected<std::string, Error>)> done) = 0;
  /// Writes the answer; the connection stays open only when `keepAlive` and the request allow.
  virtual void Write(Response res, bool keepAlive) = 0;

  bool Active() const { return active_; }

 protected:
  // Once the answer is out: a shutdown in progress may be waiting for this one, and a full
  // server may close it to make room.
  void answered() {
    active_ = false;
    leaveWriting();
    rest();
    server_->checkDrained();
    server_->makeRoom();
  }

  void activate() {
    active_ = true;
    leaveRest();
  }

  // Joins the end of the server's list of connections without a request in progress.
  void rest() {
    if (closed_) return;
    resting_.Join(server_->resting_, this);
  }

  // Leaves that list: a request began, or the connection is closing.
  void leaveRest() { resting_.Leave(server_->resting_); }

  // An answer is being written: a client that does not read it keeps the connection in the
  // list of those a full server closes after the resting ones.
  void writeBegun() {
    if (closed_) return;
    writing_.Join(server_->writing_, this);
  }
  void leaveWriting() { writing_.Leave(server_->writing_); }

  // A body is being read: a client that trickles it keeps the connection in the list of those
  // a full server closes last.
  void readBegun() {
    if (closed_) return;
    reading_.Join(server_->reading_, this);
  }
  void leaveReading() { reading_.Leave(server_->reading_); }

  // The connection is closing: it joins no list again.
  void closing() {
    closed_ = true;
    leaveRest();
    leaveWriting();
    leaveReading();
  }

  bool closed() const { return closed_; }

  HttpServer* server_;
  bool active_ = false;  // a request is being handled or answered

 private:
  // A place in one of the server's lists.
  struct Place {
    void Join(std::list<Connection*>& list, Connection* c) {
      if (in) return;
      at = list.insert(list.end(), c);
      in = true;
    }
    void Leave(std::list<Connection*>& list) {
      if (!in) return;
      list.erase(at);
      in = false;
    }
    bool in = false;
    std::list<Connection*>::iterator at;
  };

  bool closed_ = false;
  Place resting_;
  Place writing_;
  Place reading_;
};

namespace {

using RunHandler = std::function<void(std::shared_ptr<HttpServer::Connection>, SharedHeader,
                                      std::shared_ptr<HttpServer::ReadyBody>)>;

// Where drained input is dropped: the draining connections of an I/O thread share one buffer,
// which only the thread's own reads fill. Made on the thread's first drain: an array in
// thread-local storage would be set up, and take its pages, in every thread of the process.
asio::mutable_buffer dropBuffer() {
  thread_local std::unique_ptr<std::array<char, 16384>> dropped;
  if (!dropped) dropped = std::make_unique<std::array<char, 16384>>();
  return asio::buffer(*dropped);
}

template <typename Stream>
class ConnectionImpl : public HttpServer::Connection {
 public:
  ConnectionImpl(HttpServer* server, const ServerOptions& options, Stream stream, RunHandler run)
      : Connection(server),
        options_(options),
        stream_(std::move(stream)),
        run_(std::move(run)),
        bodyTimer_(sock().get_executor()),
        deadline_(sock().get_executor()) {
    buffer_.reserve(kRequestRoom);
    error_code ec;
    const tcp::endpoint peer = sock().remote_endpoint(ec);
    if (!ec) clientAddress_ = peer.address().to_string();
  }

  // A body no handler read (a 404, a 409) may still hold a password.
  ~ConnectionImpl() override { wipeRequest(/*keepUnread=*/false); }

  void Start() override {
    // The first request's whole header, TLS handshake included, must come within the limit.
    expiresAfter(options_.headerTimeout);
    if constexpr (kTls) {
      stream_.async_handshake([self = self()](const error_code& ec) {
        if (ec) return self->Close();
        self->awaitRequest(std::nullopt);
      });
    } else {
      readHeader();
    }
  }

  void Close() override {
    closing();
    expiresNever();
    deadline_.cancel();
    timerSet_ = false;
    bodyTimer_.cancel();
    error_code ignored;
    sock().shutdown(tcp::socket::shutdown_both, ignored);
    sock().close(ignored);
  }

  void ReadBody(std::function<void(std::expected<std::string, Error>)> done) override {
    if (bodyRead_) return done(std::unexpected(New("http: body already read")));
    bodyRead_ = true;
    if (parser_->is_done() || bodyTooLarge_) return readBodyNow(std::move(done));
    // The whole body must arrive within the limit from the header's end; a timer of our own
    // cancels the read but keeps the socket for the handler's answer.
    bodyTimedOut_ = false;
    bodyTimer_.expires_at(headerEnd_ + options_.bodyTimeout);
    bodyTimer_.async_wait([self = self()](const error_code& ec) {
      if (ec) return;
      self->bodyTimedOut_ = true;
      error_code ignored;
      self->sock().cancel(ignored);
    });
    readBegun();
    if (expectContinue_) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      version_);
      http::async_write(stream_, *cont,
                        [self = self(), cont, done = std::move(done)](const error_code& ec,
                                                                      size_t) mutable {
                          if (ec) return self->handOver(done, self->readError(ec));
                          self->readBodyNow(std::move(done));
                        });
      return;
    }
    readBodyNow(std::move(done));
  }

  void Write(Response res, bool keepAlive) override {
    // A body left unread would be taken for the next request: it is read and dropped after the
    // answer when it is small and surely coming, else the connection closes.
    if (!bodyTooLarge_ && !parser_->is_done() && canDiscardBody()) takeBufferedBody();
    // The parser's header is unfinished when its declared length was over the limit: it is
    // asked nothing more then.
    res.keep_alive(!bodyTooLarge_ && keepAlive && requestKeepAlive_ &&
                   (parser_->is_done() || canDiscardBody()));
    // Under load an answer leaves every few microseconds: the Date text is made once a second.
    thread_local SecondText date(HttpDate);
    res.set(http::field::date, date.Now());
    res.prepare_payload();
    if (head_) {
      // The length stays announced; the body itself is never sent for HEAD.
      res.body().clear();
    }
    const bool keep = res.keep_alive();
    // One text, one write: Beast's serializer walks its buffer sequences anew for every answer,
    // which costs more than the copy.
    out_ = WireText(res);
    // A client that does not read its answer holds the connection no longer than a slow header
    // would.
    expiresAfter(options_.headerTimeout);
    writeBegun();
    auto written = [self = self(), keep](const error_code& ec, size_t) {
      std::string().swap(self->out_);  // an idle connection holds no answer
      // Gone, or closed for its deadline or for room: its end does the bookkeeping.
      if (ec) return self->Close();
      if (!keep) {
        self->finish();
      } else if (!self->parser_->is_done()) {
        self->discardBody();
      } else {
        self->waitNextRequest();
      }
      self->answered();
    };
    asio::async_write(stream_, asio::buffer(out_), std::move(written));
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  std::shared_ptr<ConnectionImpl> self() {
    return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  }

  Socket& sock() {
    if constexpr (kTls) {
      return stream_.socket();
    } else {
      return stream_;
    }
  }

  // A connection whose step does not end in time is closed, whatever it waits for. Setting a
  // deadline touches the timer only when it would fire too late: a keep-alive connection moves
  // its deadline for every request, and the timer, once it fires, follows the deadline. The
  // timer does not keep the connection alive.
  void expiresAfter(std::chrono::steady_clock::duration limit) {
    deadlineAt_ = std::chrono::steady_clock::now() + limit;
    if (!timerSet_ || deadline_.expiry() > deadlineAt_) setTimer();
  }

  void expiresNever() { deadlineAt_ = std::chrono::steady_clock::time_point::max(); }

  void setTimer() {
    timerSet_ = true;
    deadline_.expires_at(deadlineAt_);
    deadline_.async_wait([weak = weak_from_this()](const error_code& ec) {
      auto conn = std::static_pointer_cast<ConnectionImpl>(weak.lock());
      if (ec == asio::error::operation_aborted || !conn) return;  // set anew, or gone
      conn->timerSet_ = false;
      if (conn->deadlineAt_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < conn->deadlineAt_) return conn->setTimer();
      conn->Close();
    });
  }

  // An unread body declared by its length, no larger than a client would rather send than
  // reconnect for, and not held back for a 100 Continue that never came.
  bool canDiscardBody() {
    constexpr std::uint64_t kMaxDiscard = 256 << 10;
    const auto length = parser_->content_length_remaining();
    return !bodyRead_ && !parser_->chunked() && length && *length <= kMaxDiscard &&
           !expectContinue_;
  }

  // A small body mostly comes in the same segment as its header: what of it is buffered already
  // is taken now, and wiped, and a body that is then whole needs no read after the answer.
  // The rest, or a parser failure, is met by the read after the answer.
  void takeBufferedBody() {
    error_code ec;
    while (!parser_->is_done() && buffer_.size() > 0) {
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    wipeRequest();
  }

  // Reads what remains of an answered request's body within the body limit, wipes it, and
  // waits for the next request; a body that does not come in time ends the connection.
  void discardBody() {
    expiresAfter(options_.bodyTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = self()](const error_code& ec, size_t) {
      self->wipeRequest();
      if (ec) return self->Close();
      self->waitNextRequest();
    });
  }

  // Between requests: the connection may idle up to the idle limit; the header limit starts at
  // the next request's first byte.
  void waitNextRequest() { awaitRequest(options_.idleTimeout); }

  // Waits for a request's first bytes within `limit` (none: the deadline already set), then
  // reads its header. Over TLS the wait holds no request buffer: those are released, and the
  // stream reads the first bytes into its own small one, unless TLS already holds bytes the
  // socket will not show again. A plain connection reads into its buffer. Either is a read, not
  // a wait for readiness, which costs a change of the epoll set for every request.
  void awaitRequest(std::optional<std::chrono::seconds> limit) {
    bool ready = buffer_.size() > 0;
    if constexpr (kTls) ready = ready || stream_.Pending();
    if (ready) {
      if (limit) expiresAfter(options_.headerTimeout);
      return readHeader();
    }
    if (limit) expiresAfter(*limit);
    auto arrived = [self = self(), limit](const error_code& ec) {
      if (ec) return self->Close();
      if (limit) self->expiresAfter(self->options_.headerTimeout);
      self->readHeader();
    };
    if constexpr (kTls) {
      releaseRequest();
      stream_.AwaitBytes(std::move(arrived));
    } else {
      // The buffer's free room only: a buffer that grows leaves its old copy unwiped.
      stream_.async_read_some(buffer_.prepare(buffer_.capacity() - buffer_.size()),
                              [self = self(), arrived](const error_code& ec, size_t n) {
                                self->buffer_.commit(n);
                                arrived(ec);
                              });
    }
  }

  // Wipes and frees what held the last request; the buffer holds no unread byte.
  void releaseRequest() {
    wipeRequest(/*keepUnread=*/false);
    parser_.reset();
    buffer_.shrink_to_fit();
  }

  void readHeader() {
    wipeRequest();
    if (buffer_.capacity() == 0) buffer_.reserve(kRequestRoom);
    parser_ = std::make_unique<RequestParser>(options_.headerFields, options_.headerLimit);
    parser_->body_limit(options_.bodyLimit);
    bodyRead_ = false;
    bodyTooLarge_ = false;
    // A header that came whole with the bytes read already is taken here: Beast's read would
    // parse it the same way and then only hand it over through the queue.
    if (buffer_.size() > 0) {
      error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec ? ec != http::error::need_more : parser_->is_header_done()) return onHeader(ec);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](const error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (ec == http::error::body_limit) {
      // Only the declared length fails here, once the header is whole: the handler learns it
      // when it reads the body.
      bodyTooLarge_ = true;
    } else if (ec) {
      if (quietEnd(ec)) return Close();
      auto status = ec == http::error::header_limit
                        ? http::status::request_header_fields_too_large
                        : http::status::bad_request;
      return reject(status);
    }
    expiresNever();
    activate();
    headerEnd_ = std::chrono::steady_clock::now();
    RequestHeader& header = parser_->get().base();
    // What the answer needs of the request, kept apart: the header itself goes to the handler.
    version_ = header.version();
    requestKeepAlive_ = parser_->get().keep_alive();
    head_ = header.method() == http::verb::head;
    expectContinue_ = beast::iequals(header[http::field::expect], "100-continue");
    // Requests without a route are answered here, without taking a handler thread.
    if (options_.routed && !options_.routed(header)) return Write(NotFound(header), true);
    if (options_.early) {
      if (std::optional<Response> res = options_.early(header)) {
        return Write(std::move(*res), true);
      }
    }
    // The body is read here, on the I/O thread: a slow client holds no handler thread. Then
    // the header moves on to the handler, so that no second copy of it is held.
    ReadBody([self = self()](std::expected<std::string, Error> body) mutable {
      auto header = std::make_shared<const RequestHeader>(std::move(self->parser_->get().base()));
      self->run_(self, std::move(header),
                 std::make_shared<HttpServer::ReadyBody>(std::move(body), self->clientAddress_));
    });
  }

  void readBodyNow(std::function<void(std::expected<std::string, Error>)> done) {
    if (bodyTooLarge_) {
      return handOver(done, std::unexpected(New("http: request body too large")));
    }
    if (parser_->is_done()) return handOver(done, std::move(parser_->get().body()));
    http::async_read(stream_, buffer_, *parser_,
                     [self = self(), done = std::move(done)](const error_code& ec, size_t) {
                       self->bodyTimer_.cancel();
                       if (!ec) return self->handOver(done, std::move(self->parser_->get().body()));
                       self->handOver(done, self->readError(ec));
                     });
  }

  std::unexpected<Error> readError(const error_code& ec) const {
    if (bodyTimedOut_) return std::unexpected(New("http: request body read timeout"));
    if (ec == http::error::body_limit) return std::unexpected(New("http: request body too large"));
    if (ec == http::error::partial_message || ec == asio::error::eof ||
        ec == http::error::end_of_stream) {
      return std::unexpected(New("unexpected EOF"));
    }
    return std::unexpected(New(ec.message()));
  }

  // The body leaves the connection: what the connection still holds of it is wiped first.
  void handOver(const std::function<void(std::expected<std::string, Error>)>& done,
                std::expected<std::string, Error> body) {
    bodyTimer_.cancel();
    leaveReading();
    wipeRequest();
    // Closed for room or by the server's end: nobody is left to answer.
    if (closed()) {
      if (body) WipeString(*body);
      return;
    }
    done(std::move(body));
  }

  void wipeRequest(bool keepUnread = true) {
    if (parser_) WipeString(parser_->get().body());
    wipeBuffer(buffer_, keepUnread);
  }

  void reject(http::status status) {
    // Nothing more is read of this request: what its header took goes now, not at the close.
    releaseRequest();
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status));
    res->prepare_payload();
    expiresAfter(options_.headerTimeout);
    http::async_write(stream_, *res,
                      [self = self(), res](const error_code&, size_t) { self->finish(); });
  }

  void finish() {
    if constexpr (kTls) {
      expiresAfter(std::chrono::seconds(2));
      stream_.async_shutdown([self = self()](const error_code&) { self->linger(); });
    } else {
      linger();
    }
  }

  // Closing with unread input makes the kernel reset the connection, and the client may lose
  // the answer it has not read yet. Stop sending, then drain the rest for a bounded while.
  void linger() {
    error_code ignored;
    sock().shutdown(tcp::socket::shutdown_send, ignored);
    expiresAfter(std::chrono::seconds(2));
    drain(0);
  }

  void drain(std::size_t drained) {
    constexpr std::size_t kMaxDrain = 4 << 20;
    if (drained > kMaxDrain) return Close();
    sock().async_read_some(dropBuffer(), [self = self(), drained](const error_code& ec, size_t n) {
      if (ec) return self->Close();
      self->drain(drained + n);
    });
  }

  const ServerOptions& options_;
  Stream stream_;
  std::string clientAddress_;  // the peer's address, as the accepted socket gave it
  RunHandler run_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             Executor>
      bodyTimer_;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             Executor>
      deadline_;
  std::chrono::steady_clock::time_point deadlineAt_ = std::chrono::steady_clock::time_point::max();
  bool timerSet_ = false;  // a wait of deadline_ is pending, to fire at or before deadlineAt_
  beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;  // apart: an idle TLS connection holds none
  std::string out_;  // the answer being written
  // Of the request being answered, taken from its header before the header moves on.
  unsigned version_ = 11;
  bool requestKeepAlive_ = false;
  bool head_ = false;
  bool expectContinue_ = false;
  std::chrono::steady_clock::time_point headerEnd_;
  bool bodyRead_ = false;
  bool bodyTooLarge_ = false;
  bool bodyTimedOut_ = false;
};

}  // namespace

// A request waiting for a free thread of a stage, with the job that thread is to run.
struct HttpServer::Waiting {
  Waiting(asio::io_context& io, std::shared_ptr<Connection> c, SharedHeader h,
          std::function<void()> j)
      : conn(std::move(c)), header(std::move(h)), job(std::move(j)), timer(io) {}
  std::shared_ptr<Connection> conn;
  SharedHeader header;
  std::function<void()> job;
  asio::steady_timer timer;
};

// A pool of threads and the requests waiting for one of them.
struct HttpServer::Stage {
  Stage(HttpServer& server, std::string name, std::size_t threads, std::chrono::milliseconds wait)
      : wait(wait),
        pool(std::move(name), threads, [this, &server] {
          asio::post(server.io_, [this, &server] { server.dispatchWaiting(*this); });
        }) {}
  const std::chrono::milliseconds wait;
  std::deque<std::shared_ptr<Waiting>> waiting;  // I/O thread only; oldest first
  HandlerPool pool;
};

void RunInPasses(asio::io_context& io, std::size_t maxSteps) {
  for (;;) {
    logger::LogPass pass;
    if (io.run_one() == 0) return;
    for (std::size_t steps = 1; steps < maxSteps && io.poll_one() != 0; ++steps) {
    }
  }
}

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      maxConnections_(connectionBound(options_.maxConnections)),
      acceptor_(io_) {
  options_.idleTimeout = std::min(options_.idleTimeout, kMaxIdleTimeout);
  handlers_ = std::make_unique<Stage>(*this, "http-handler", options_.handlerThreads,
                                      options_.handlerWait);
  followUps_ = std::make_unique<Stage>(*this, "http-followup", options_.followUpThreads,
                                       options_.followUpWait);
  ioThread_ = std::jthread([this] {
    SetThreadName("http-io");
    // OpenSSL writes to a TLS connection's socket with write(2): a peer that has gone must
    // give EPIPE, not a SIGPIPE that ends the process.
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    auto guard = asio::make_work_guard(io_);
    // Nothing thrown on this thread may end the daemon: the failed step is reported and
    // dropped, and the others go on. Under load, one write of records for many requests.
    while (RunGuarded("http-io", [this] { RunInPasses(io_, kPassSteps); })) {
    }
  });
}

HttpServer::~HttpServer() {
  // Close everything, body reads in progress included, then let the running handlers finish.
  handlersStop_.request_stop();
  asio::post(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    for (Stage* stage : {handlers_.get(), followUps_.get()}) {
      for (const auto& w : stage->waiting) w->timer.cancel();
      stage->waiting.clear();
    }
    for (Connection* c : connections_) c->Close();
  });
  // Handlers first: one that ends now may still hand on a follow-up, which finds the stop.
  handlers_->pool.Stop();
  followUps_->pool.Stop();
  io_.stop();
  if (ioThread_.joinable()) ioThread_.join();
  // The connections that go with the I/O context have nothing left to close or report, and
  // the acceptor is gone before them.
  draining_ = false;
  acceptPaused_ = false;
}

std::expected<UniqueFd, Error> ListenTcp(const std::string& address, bool tls) {
  asio::io_context io;
  auto endpoint = resolveListen(io, address, tls);
  if (!endpoint) return std::unexpected(endpoint.error());
  tcp::acceptor acceptor(io);
  error_code ec;
  tcp::endpoint ep = *endpoint;
  // Opened close-on-exec at once: no program we start may inherit the listener.
  auto open = [&](const tcp::endpoint& at) {
    int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      return;
    }
    acceptor.assign(at.protocol(), fd, ec);
    if (ec) ::close(fd);
  };
  open(ep);
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this host
    ec.clear();
    open(ep);
  }
  if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Errorf("listen tcp {}: {}", address, ec.message()));
  UniqueFd fd(acceptor.release(ec));
  if (ec) return std::unexpected(Errorf("listen tcp {}: {}", address, ec.message()));
  return fd;
}

Error HttpServer::Listen() {
  {
    std::lock_guard lock(mutex_);
    if (listened_) return listenError_;
  }
  Error err;
  if (options_.listenFd >= 0) {
    err = adoptListener(options_.listenFd);
  } else if (std::expected<UniqueFd, Error> fd =
                 ListenTcp(options_.address, options_.tls != nullptr);
             !fd) {
    err = fd.error();
  } else {
    err = adoptListener(fd->Get());
    if (!err) (void)fd->Release();
  }
  std::lock_guard lock(mutex_);
  if (!listened_) {
    listened_ = true;
    listenError_ = err;
  }
  return listenError_;
}

Error HttpServer::adoptListener(int listenFd) {
  std::promise<Error> adopted;
  asio::post(io_, [&] {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    error_code ec;
    if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      adopted.set_value(SysError("listening socket", errno));
      return;
    }
    const tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    acceptor_.assign(protocol, listenFd, ec);
    if (!ec) acceptor_.native_non_blocking(true, ec);
    if (ec) {
      adopted.set_value(Errorf("listening socket: {}", ec.message()));
      return;
    }
    family_ = addr.ss_family;
    port_ = acceptor_.local_endpoint(ec).port();
    adopted.set_value({});
  });
  return adopted.get_future().get();
}

Error HttpServer::Serve() {
  std::promise<Error> ended;
  ServeAsync([&ended](Error err) { ended.set_value(std::move(err)); });
  return ended.get_future().get();
}

void HttpServer::ServeAsync(std::function<void(Error)> done) {
  if (Error err = Listen()) return done(err);
  Error ended;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      ended = ErrServerClosed;
    } else if (acceptError_) {
      ended = acceptError_;
    } else {
      served_.push_back(std::move(done));
      asio::post(io_, [this] { doAccept(); });
      return;
    }
  }
  done(ended);
}

void HttpServer::endServing(const Error& err) {
  std::vector<std::function<void(Error)>> served;
  {
    std::lock_guard lock(mutex_);
    served.swap(served_);
  }
  for (auto& done : served) done(err);
}

Error HttpServer::ListenAndServe() {
  if (Error err = Listen()) return err;
  return Serve();
}

void HttpServer::doAccept() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (connections_.size() >= maxConnections_) {
      acceptPaused_ = true;
      return makeRoom();
    }
    int err = ec ? ec.value() : 0;
    if (!err) {
      // accept4 rather than Asio's accept: the connection is close-on-exec from its first
      // moment, even while another thread starts a program.
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        onAccepted(fd);
        return doAccept();
      }
      err = errno;
    }
    if (skippedAccept(err)) return doAccept();
    if (temporaryAcceptError(err)) {
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](const error_code&) {
        if (acceptor_.is_open()) doAccept();
      });
      return;
    }
    Error failed = Errorf("accept tcp {}: {}", options_.address,
                          error_code(err, boost::system::system_category()).message());
    {
      std::lock_guard lock(mutex_);
      acceptError_ = failed;
    }
    endServing(failed);
  });
}

// A flood of connections that send nothing, or idle ones, must not lock a broker out: at the
// bound, the connection that has gone longest without a request in progress is closed for the
// new one. Only when every connection has a request in progress does accepting wait, and those
// end within their limits.
void HttpServer::makeRoom() {
  if (!acceptPaused_) return;
  if (connections_.size() < maxConnections_) {
    acceptPaused_ = false;
    if (acceptor_.is_open()) doAccept();
    return;
  }
  // One at a time: the next is closed only once this one is gone. A request being handled is
  // never cut. After every resting connection come the answers their clients do not read,
  // then the bodies that take longest to come: a broker's comes with its header.
  if (victim_ != nullptr) return;
  for (std::list<Connection*>* closable : {&resting_, &writing_, &reading_}) {
    if (closable->empty()) continue;
    victim_ = closable->front();
    victim_->Close();
    return;
  }
}

void HttpServer::onAccepted(int fd) {
  error_code ec;
  Socket socket(io_.get_executor());
  socket.assign(family_ == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // An answer leaves in one write (one TLS record): waiting for the client's ACK of a previous
  // segment would only add its delayed-ACK time to every request.
  socket.set_option(tcp::no_delay(true), ec);
  auto run = [this](std::shared_ptr<Connection> conn, SharedHeader header,
                    std::shared_ptr<ReadyBody> body) {
    runHandler(std::move(conn), std::move(header), std::move(body));
  };
  std::shared_ptr<Connection> conn;
  if (options_.tls) {
    conn = std::make_shared<ConnectionImpl<TlsStream>>(
        this, options_, TlsStream(std::move(socket), options_.tls->native_handle()), run);
  } else {
    conn = std::make_shared<ConnectionImpl<Socket>>(this, options_, std::move(socket), run);
  }
  conn->Start();
}

void HttpServer::runHandler(std::shared_ptr<Connection> conn, SharedHeader header,
                            std::shared_ptr<ReadyBody> body) {
  auto work = [this, header, body = std::move(body)](std::stop_token stop) {
    return handler_(*header, *body, stop);
  };
  runOn(*handlers_, "http-handler", std::move(conn), std::move(header), std::move(work));
}

void HttpServer::runOn(Stage& stage, const char* name, std::shared_ptr<Connection> conn,
                       SharedHeader header, std::function<Outcome(std::stop_token)> work) {
  // The job's reference to the connection must not be its last: that one is dropped on the
  // I/O thread, which owns the connection set; it goes with the outcome.
  std::function<void()> job = [this, name, conn, header, work = std::move(work)]() mutable {
    std::optional<Outcome> outcome;
    if (!handlersStop_.stop_requested()) {
      const Error failed =
          RunGuarded(name, [&] { outcome = work(handlersStop_.get_token()); });
      if (failed) {
        outcome =
            Reply(PlainText(*header, http::status::internal_server_error, "internal error\n"));
      }
      work = nullptr;  // what it holds of the request (the body) is wiped now
    }
    asio::post(io_, [this, conn = std::move(conn), header = std::move(header),
                     outcome = std::move(outcome)]() mutable {
      if (!outcome) return conn->Close();
      onOutcome(std::move(conn), std::move(header), std::move(*outcome));
    });
  };
  enqueue(stage, std::move(conn), std::move(header), std::move(job));
}

void HttpServer::onOutcome(std::shared_ptr<Connection> conn, SharedHeader header,
                           Outcome outcome) {
  if (Reply* reply = std::get_if<Reply>(&outcome)) {
    if (reply->delay <= std::chrono::microseconds::zero()) {
      return conn->Write(std::move(reply->response), true);
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, reply->delay);
    timer->async_wait([conn = std::move(conn), timer,
                       res = std::move(reply->response)](const error_code& ec) mutable {
      if (ec) return conn->Close();
      conn->Write(std::move(res), true);
    });
    return;
  }
  if (Deferred* later = std::get_if<Deferred>(&outcome)) {
    (*later)([this, conn = std::move(conn), header](std::optional<Reply> reply) mutable {
      asio::post(io_, [this, conn = std::move(conn), header = std::move(header),
                       reply = std::move(reply)]() mutable {
        if (!reply) return conn->Close();
        onOutcome(std::move(conn), std::move(header), std::move(*reply));
      });
    });
    return;
  }
  // A follow-up's answer comes back here as a Reply without delay.
  auto work = [next = std::move(std::get<FollowUp>(outcome))](std::stop_token stop) {
    return Outcome(next(stop));
  };
  runOn(*followUps_, "http-followup", std::move(conn), std::move(header), std::move(work));
}

void HttpServer::enqueue(Stage& stage, std::shared_ptr<Connection> conn, SharedHeader header,
                         std::function<void()> job) {
  if (handlersStop_.stop_requested()) return conn->Close();
  // Earlier waiters go first.
  if (stage.waiting.empty() && stage.pool.TryRun(job)) return;
  auto w = std::make_shared<Waiting>(io_, std::move(conn), std::move(header), std::move(job));
  stage.waiting.push_back(w);
  w->timer.expires_after(stage.wait);
  w->timer.async_wait([&stage, w](const error_code& ec) {
    if (ec) return;  // started, or the server is going away
    auto it = std::find(stage.waiting.begin(), stage.waiting.end(), w);
    if (it == stage.waiting.end()) return;
    stage.waiting.erase(it);
    w->conn->Write(PlainText(*w->header, http::status::service_unavailable,
                             "503 service unavailable: every handler is busy\n"),
                   false);
  });
}

void HttpServer::dispatchWaiting(Stage& stage) {
  while (!stage.waiting.empty()) {
    std::shared_ptr<Waiting> w = stage.waiting.front();
    if (!stage.pool.TryRun(w->job)) return;
    stage.waiting.pop_front();
    w->timer.cancel();
  }
}

std::size_t HttpServer::closeIdle() {
  std::size_t active = 0;
  std::vector<Connection*> idle;
  for (Connection* c : connections_) {
    if (c->Active()) {
      ++active;
    } else {
      idle.push_back(c);
    }
  }
  for (Connection* c : idle) c->Close();
  return active;
}

void HttpServer::checkDrained() {
  if (!draining_ || closeIdle() > 0) return;
  {
    std::lock_guard lock(mutex_);
    if (drained_) return;
    drained_ = true;
  }
  cv_.notify_all();
}

Error HttpServer::Shutdown(std::stop_token ctx) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  endServing(ErrServerClosed);
  // While this waits, each connection that goes idle or away closes the idle ones and counts
  // the active ones left; the last of those wakes the wait.
  std::promise<void> counted;
  asio::post(io_, [&] {
    error_code ignored;
    acceptor_.close(ignored);
    draining_ = true;
    checkDrained();
    counted.set_value();
  });
  counted.get_future().wait();
  bool drained = false;
  {
    std::unique_lock lock(mutex_);
    drained = cv_.wait(lock, ctx, [this] { return drained_; });
  }
  // Only a waiting Shutdown closes connections as they go idle.
  asio::post(io_, [this] { draining_ = false; });
  if (drained) return {};
  return ErrContextCanceled;
}

}  // namespace plimo::server
