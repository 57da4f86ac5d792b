#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "runtime/error.h"

namespace plimo::server {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

/// Reads the body of the request being handled. Called at most once, from the handler's thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// The whole body, or an error when it cannot be read or is larger than the server allows.
  virtual std::expected<std::string, Error> Read() = 0;
};

/// Computes the answer to one request. It runs on a thread of its own and may block; it touches
/// no socket. The token stops only when the server object is destroyed.
using Handler = std::function<Response(const RequestHeader&, BodyReader&, std::stop_token)>;

/// The error ListenAndServe returns once Shutdown has closed the server.
inline const Error ErrServerClosed = Sentinel("http: Server closed");

/// Loads the PEM certificate chain and the matching PEM private key into a TLS server context
/// that accepts TLS 1.2 and 1.3.
std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> LoadKeyPair(
    const std::string& cert_file, const std::string& key_file);

struct ServerOptions {
  std::string address;                                  // host:port; empty host is every interface
  std::shared_ptr<boost::asio::ssl::context> tls;       // null: plain HTTP
  std::chrono::seconds header_timeout{10};              // from connection or first byte to header end
  std::size_t body_limit = 1 << 20;                     // larger bodies are refused
  std::size_t header_limit = 1 << 16;
};

/// An HTTP/1.1 server. Connections are served asynchronously on one I/O thread, so idle and
/// slow connections cost no thread; each request's handler runs on a thread of its own.
/// ListenAndServe and Shutdown may be called from different threads.
class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Listens and serves until Shutdown. Returns the listen error, or ErrServerClosed.
  Error ListenAndServe();

  /// Closes the listener and every idle connection. Succeeds once no connection is active;
  /// fails with ErrContextCanceled as soon as `ctx` is stopped while one still is.
  Error Shutdown(std::stop_token ctx);

  /// The bound port once listening (0 before); useful with port 0.
  unsigned short Port() const { return port_.load(); }

  class Connection;

 private:
  friend class Connection;

  void doAccept();
  void runHandler(std::shared_ptr<Connection> conn, RequestHeader header);
  void reapHandlers();
  std::size_t closeIdle();  // on the I/O thread; returns the number of active connections

  ServerOptions options_;
  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread io_thread_;
  std::atomic<unsigned short> port_{0};

  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mutex_
  Error accept_error_;   // guarded by mutex_

  std::set<Connection*> connections_;  // I/O thread only

  std::stop_source handlers_stop_;
  std::mutex handlers_mutex_;
  std::list<std::jthread> handlers_;                         // guarded by handlers_mutex_
  std::list<std::list<std::jthread>::iterator> finished_;  // guarded by handlers_mutex_
};

/// The plain-text 404 answer for every request without a route.
Response NotFound(const RequestHeader& req);

/// A plain-text answer with the headers every plain-text error carries.
Response PlainText(const RequestHeader& req, http::status status, std::string body);

}  // namespace plimo::server
