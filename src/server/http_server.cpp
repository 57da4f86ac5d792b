#include "server/http_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <ctime>
#include <future>
#include <optional>

namespace plimo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string OpenSslError(std::string_view what) {
  unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ::ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Errors that end a connection without anything to answer.
bool QuietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == ssl::error::stream_truncated ||
         ec == asio::error::bad_descriptor;
}

bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

std::expected<tcp::endpoint, Error> ResolveListen(asio::io_context& io, const std::string& address,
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

Response NotFound(const RequestHeader& req) {
  return PlainText(req, http::status::not_found, "404 page not found\n");
}

std::expected<std::shared_ptr<ssl::context>, Error> LoadKeyPair(const std::string& cert_file,
                                                                const std::string& key_file) {
  for (const std::string& path : {cert_file, key_file}) {
    if (::access(path.c_str(), R_OK) != 0) return std::unexpected(SysError("open " + path, errno));
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ::ERR_clear_error();
  ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ::SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  ::SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (::SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return std::unexpected(New(OpenSslError("tls: failed to load certificate " + cert_file)));
  }
  if (::SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(New(OpenSslError("tls: failed to load private key " + key_file)));
  }
  if (::SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(New(OpenSslError("tls: private key does not match public key")));
  }
  return ctx;
}

// One accepted connection. Lives on the I/O thread; handler threads reach it only through
// posts, so none of its members needs a lock.
class HttpServer::Connection : public std::enable_shared_from_this<HttpServer::Connection> {
 public:
  explicit Connection(HttpServer* server) : server_(server) { server_->connections_.insert(this); }
  virtual ~Connection() { server_->connections_.erase(this); }

  virtual void Start() = 0;
  virtual void Close() = 0;
  virtual void ReadBody(std::function<void(std::expected<std::string, Error>)> done) = 0;
  virtual void Write(Response res, bool keep_alive) = 0;

  bool Active() const { return active_; }

 protected:
  HttpServer* server_;
  bool active_ = false;  // a request is being handled or answered
};

namespace {

template <typename Stream>
class ConnectionImpl : public HttpServer::Connection {
 public:
  ConnectionImpl(HttpServer* server, const ServerOptions& options, Stream stream,
                 std::function<void(std::shared_ptr<HttpServer::Connection>, RequestHeader)> run)
      : Connection(server), options_(options), stream_(std::move(stream)), run_(std::move(run)) {}

  void Start() override {
    // The first request's whole header, TLS handshake included, must come within the limit.
    lowest().expires_after(options_.header_timeout);
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = self()](const error_code& ec) {
                                if (ec) return self->Close();
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  void Close() override {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  void ReadBody(std::function<void(std::expected<std::string, Error>)> done) override {
    if (body_read_) return done(std::unexpected(New("http: body already read")));
    body_read_ = true;
    auto& req = parser_->get();
    auto expect = req[http::field::expect];
    if (!parser_->is_done() && !body_too_large_ && beast::iequals(expect, "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      req.version());
      http::async_write(stream_, *cont,
                        [self = self(), cont, done = std::move(done)](const error_code& ec,
                                                                      size_t) mutable {
                          if (ec) return done(std::unexpected(New(ec.message())));
                          self->readBodyNow(std::move(done));
                        });
      return;
    }
    readBodyNow(std::move(done));
  }

  void Write(Response res, bool keep_alive) override {
    auto res_ptr = std::make_shared<Response>(std::move(res));
    // A body left unread would be taken for the next request: close instead.
    res_ptr->keep_alive(keep_alive && parser_->is_done() && !body_too_large_);
    res_ptr->set(http::field::date, HttpDate());
    res_ptr->prepare_payload();
    if (parser_->get().method() == http::verb::head) {
      // The length stays announced; the body itself is never sent for HEAD.
      res_ptr->body().clear();
    }
    http::async_write(stream_, *res_ptr, [self = self(), res_ptr](const error_code& ec, size_t) {
      self->active_ = false;
      if (ec || !res_ptr->keep_alive()) return self->finish();
      self->waitNextRequest();
    });
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  std::shared_ptr<ConnectionImpl> self() {
    return std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void waitNextRequest() {
    lowest().expires_never();
    if (buffer_.size() > 0) {
      lowest().expires_after(options_.header_timeout);
      return readHeader();
    }
    // An idle keep-alive connection may wait for ever; the header limit starts at its first byte.
    lowest().socket().async_wait(tcp::socket::wait_read, [self = self()](const error_code& ec) {
      if (ec) return self->Close();
      self->lowest().expires_after(self->options_.header_timeout);
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.header_limit));
    parser_->body_limit(options_.body_limit);
    body_read_ = false;
    body_too_large_ = false;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](const error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (ec == http::error::body_limit) {
      // Only the declared length fails here, once the header is whole: the handler learns it
      // when it reads the body.
      body_too_large_ = true;
    } else if (ec) {
      if (QuietEnd(ec)) return Close();
      auto status = ec == http::error::header_limit
                        ? http::status::request_header_fields_too_large
                        : http::status::bad_request;
      return reject(status);
    }
    lowest().expires_never();
    active_ = true;
    run_(shared_from_this(), parser_->get().base());
  }

  void readBodyNow(std::function<void(std::expected<std::string, Error>)> done) {
    if (body_too_large_) return done(std::unexpected(New("http: request body too large")));
    if (parser_->is_done()) return done(std::move(parser_->get().body()));
    http::async_read(stream_, buffer_, *parser_,
                     [self = self(), done = std::move(done)](const error_code& ec, size_t) {
                       if (!ec) return done(std::move(self->parser_->get().body()));
                       if (ec == http::error::body_limit) {
                         return done(std::unexpected(New("http: request body too large")));
                       }
                       if (ec == http::error::partial_message || ec == asio::error::eof ||
                           ec == http::error::end_of_stream) {
                         return done(std::unexpected(New("unexpected EOF")));
                       }
                       done(std::unexpected(New(ec.message())));
                     });
  }

  void reject(http::status status) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status));
    res->prepare_payload();
    lowest().expires_after(options_.header_timeout);
    http::async_write(stream_, *res,
                      [self = self(), res](const error_code&, size_t) { self->finish(); });
  }

  void finish() {
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = self()](const error_code&) { self->linger(); });
    } else {
      linger();
    }
  }

  // Closing with unread input makes the kernel reset the connection, and the client may lose
  // the answer it has not read yet. Stop sending, then drain the rest for a bounded while.
  void linger() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(std::chrono::seconds(2));
    drain(0);
  }

  void drain(std::size_t drained) {
    constexpr std::size_t kMaxDrain = 4 << 20;
    if (drained > kMaxDrain) return Close();
    auto buf = std::make_shared<std::array<char, 16384>>();
    lowest().async_read_some(asio::buffer(*buf),
                             [self = self(), buf, drained](const error_code& ec, size_t n) {
                               if (ec) return self->Close();
                               self->drain(drained + n);
                             });
  }

  const ServerOptions& options_;
  Stream stream_;
  std::function<void(std::shared_ptr<HttpServer::Connection>, RequestHeader)> run_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool body_read_ = false;
  bool body_too_large_ = false;
};

// Hands the body of one request from the I/O thread to the handler's thread.
class ConnectionBodyReader : public BodyReader {
 public:
  ConnectionBodyReader(asio::io_context& io, std::shared_ptr<HttpServer::Connection> conn)
      : io_(io), conn_(std::move(conn)) {}

  std::expected<std::string, Error> Read() override {
    auto promise = std::make_shared<std::promise<std::expected<std::string, Error>>>();
    auto future = promise->get_future();
    asio::post(io_, [conn = conn_, promise] {
      conn->ReadBody([promise](std::expected<std::string, Error> body) {
        promise->set_value(std::move(body));
      });
    });
    return future.get();
  }

 private:
  asio::io_context& io_;
  std::shared_ptr<HttpServer::Connection> conn_;
};

}  // namespace

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)), acceptor_(io_) {
  io_thread_ = std::jthread([this] {
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

HttpServer::~HttpServer() {
  // Close everything so that handlers blocked on a body read return, then let them finish.
  handlers_stop_.request_stop();
  asio::post(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
    for (Connection* c : connections_) c->Close();
  });
  {
    std::unique_lock lock(handlers_mutex_);
    std::list<std::jthread> running = std::move(handlers_);
    finished_.clear();
    lock.unlock();
    running.clear();  // joins
  }
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
}

Error HttpServer::ListenAndServe() {
  auto endpoint = ResolveListen(io_, options_.address, options_.tls != nullptr);
  if (!endpoint) return endpoint.error();

  std::promise<Error> bound;
  asio::post(io_, [&] {
    error_code ec;
    tcp::endpoint ep = *endpoint;
    acceptor_.open(ep.protocol(), ec);
    if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
      ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this host
      ec.clear();
      acceptor_.open(ep.protocol(), ec);
    }
    if (!ec && ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      bound.set_value(Errorf("listen tcp {}: {}", options_.address, ec.message()));
      return;
    }
    port_ = acceptor_.local_endpoint().port();
    bound.set_value({});
  });
  if (Error err = bound.get_future().get()) return err;

  std::unique_lock lock(mutex_);
  if (closed_) return ErrServerClosed;
  asio::post(io_, [this] { doAccept(); });
  cv_.wait(lock, [this] { return closed_ || accept_error_; });
  if (accept_error_) return accept_error_;
  return ErrServerClosed;
}

void HttpServer::doAccept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(50));
        timer->async_wait([this, timer](const error_code&) {
          if (acceptor_.is_open()) doAccept();
        });
        return;
      }
      std::lock_guard lock(mutex_);
      accept_error_ = Errorf("accept tcp {}: {}", options_.address, ec.message());
      cv_.notify_all();
      return;
    }
    auto run = [this](std::shared_ptr<Connection> conn, RequestHeader header) {
      runHandler(std::move(conn), std::move(header));
    };
    std::shared_ptr<Connection> conn;
    if (options_.tls) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      conn = std::make_shared<ConnectionImpl<TlsStream>>(
          this, options_, TlsStream(beast::tcp_stream(std::move(socket)), *options_.tls), run);
    } else {
      conn = std::make_shared<ConnectionImpl<beast::tcp_stream>>(
          this, options_, beast::tcp_stream(std::move(socket)), run);
    }
    conn->Start();
    doAccept();
  });
}

void HttpServer::runHandler(std::shared_ptr<Connection> conn, RequestHeader header) {
  reapHandlers();
  std::lock_guard lock(handlers_mutex_);
  if (handlers_stop_.stop_requested()) return conn->Close();
  handlers_.emplace_back();
  auto it = std::prev(handlers_.end());
  *it = std::jthread([this, it, conn = std::move(conn), header = std::move(header)]() mutable {
    Response res;
    {
      // The reader's reference must not be the connection's last: that one is dropped on the
      // I/O thread, which owns the connection set.
      ConnectionBodyReader body(io_, conn);
      try {
        res = handler_(header, body, handlers_stop_.get_token());
      } catch (const std::exception&) {
        res = PlainText(header, http::status::internal_server_error, "internal error\n");
      }
    }
    const bool keep_alive = http::request<http::empty_body>(header).keep_alive();
    asio::post(io_, [conn = std::move(conn), res = std::move(res), keep_alive]() mutable {
      conn->Write(std::move(res), keep_alive);
    });
    std::lock_guard lock(handlers_mutex_);
    finished_.push_back(it);
  });
}

void HttpServer::reapHandlers() {
  std::list<std::jthread> done;
  {
    std::lock_guard lock(handlers_mutex_);
    for (auto it : finished_) done.splice(done.end(), handlers_, it);
    finished_.clear();
  }
  // `done` joins here, outside the lock: these threads have only their last unlock left.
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

Error HttpServer::Shutdown(std::stop_token ctx) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  asio::post(io_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
  });
  std::mutex wait_mutex;
  std::condition_variable_any wait_cv;
  while (true) {
    std::promise<std::size_t> counted;
    asio::post(io_, [&] { counted.set_value(closeIdle()); });
    if (counted.get_future().get() == 0) return {};
    if (ctx.stop_requested()) return ErrContextCanceled;
    std::unique_lock lock(wait_mutex);
    wait_cv.wait_for(lock, ctx, std::chrono::milliseconds(50), [] { return false; });
  }
}

}  // namespace plimo::server
