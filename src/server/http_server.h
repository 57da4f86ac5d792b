#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/error.h"
#include "runtime/unique_fd.h"

namespace plimo::server {

namespace http = boost::beast::http;

using RequestHeader = http::request_header<>;
/// A request's header on its way through the server: one copy, however many steps hold it.
using SharedHeader = std::shared_ptr<const RequestHeader>;
using Response = http::response<http::string_body>;

/// The body of the request being handled. The server has read it before the handler started,
/// so Read never blocks. Called at most once, from the handler's thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// The whole body, or the error that ended its reading: larger than the server allows, not
  /// whole within the body limit, or cut short.
  [[nodiscard]] virtual std::expected<std::string, Error> Read() = 0;
  /// The address of the client that sent the request, as its connection gave it; empty when
  /// unknown.
  virtual std::string ClientAddress() const { return {}; }
};

/// An answer, and how long to hold it back before it is written. The wait is a timer of the I/O
/// thread: a delay that slows one client down holds no thread the others need.
struct Reply {
  // Implicit: a handler that answers at once returns its Response as it is.
  Reply(Response response, std::chrono::microseconds delay = {})
      : response(std::move(response)), delay(delay) {}
  Response response;
  std::chrono::microseconds delay;
};

/// The rest of a request's work, handed on by its handler. It runs on a thread of the follow-up
/// pool, which no request reaches before its handler let it through, and may block; it touches
/// no socket. The token stops only when the server object is destroyed.
using FollowUp = std::function<Response(std::stop_token)>;

/// Takes the answer of a Deferred request, once, from any thread; none closes the connection
/// unanswered.
using Answer = std::function<void(std::optional<Reply>)>;

/// An answer that another party gives later: called once, on the I/O thread, with the Answer
/// to call when it comes. No thread waits for it meanwhile. The server object must outlive
/// every Answer it hands out.
using Deferred = std::function<void(Answer)>;

/// What a handler decided: the answer, the work that follows, or an answer that comes later.
using Outcome = std::variant<Reply, FollowUp, Deferred>;

/// Looks at one request once its body is in. It runs on a thread of the server's handler pool
/// and may block; it touches no socket. The token stops only when the server object is
/// destroyed.
using Handler = std::function<Outcome(const RequestHeader&, BodyReader&, std::stop_token)>;

/// Looks at a routed request as soon as its header is in, on the I/O thread: an answer here is
/// written at once, with the body left unread and no handler thread taken; none lets the
/// server read the body and then run the handler. Must be cheap and must not block.
using EarlyAnswer = std::function<std::optional<Response>(const RequestHeader&)>;

/// Tells whether a request needs the handler; false means the server answers 404 itself, on its
/// I/O thread and without a handler thread. Must be cheap and must not block.
using RoutePredicate = std::function<bool(const RequestHeader&)>;

/// Descriptors the connection bound leaves to the rest of the daemon: sessions' pipes and
/// pidfds, commands, the status socket, logs.
inline constexpr std::size_t kReservedDescriptors = 256;

/// The longest a keep-alive connection may wait for its next request.
inline constexpr std::chrono::seconds kMaxIdleTimeout{120};

/// The error ListenAndServe returns once Shutdown has closed the server.
inline const Error ErrServerClosed = Sentinel("http: Server closed");

/// Loads the PEM certificate chain and the matching PEM private key into a TLS server context
/// that accepts TLS 1.2 and 1.3.
[[nodiscard]] std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> LoadKeyPair(
    const std::string& certFile, const std::string& keyFile);

/// Makes the server context `ctx` (from LoadKeyPair) end every TLS handshake in which the
/// client presents no certificate chaining to a CA certificate in the PEM file `caFile`; the
/// subjects of those CAs are sent to clients as the ones asked for. An error when the file
/// cannot be read or holds no certificate; `ctx` then still serves any client. Call before
/// serving.
[[nodiscard]] Error RequireClientCertificates(boost::asio::ssl::context& ctx,
                                              const std::string& caFile);

/// Resolves `address` (host:port; an empty host is every interface, an empty port 443 with
/// `tls` and 80 without) and opens a close-on-exec TCP socket listening on it: "listen tcp
/// <address>: <reason>" when that fails.
[[nodiscard]] std::expected<UniqueFd, Error> ListenTcp(const std::string& address, bool tls);

/// Runs `io` until it is stopped or out of work, in passes: one step (waiting for it), then up
/// to `maxSteps - 1` more that are ready. The log records of a pass leave together at its end
/// (logger::LogPass); the bound keeps a record from waiting while work keeps coming.
void RunInPasses(boost::asio::io_context& io, std::size_t maxSteps);

struct ServerOptions {
  std::string address;                                  // host:port; empty host is every interface
  std::shared_ptr<boost::asio::ssl::context> tls;       // null: plain HTTP
  std::chrono::seconds headerTimeout{10};              // from connection or first byte to header end
  std::size_t bodyLimit = 1 << 20;                     // larger bodies are refused
  // A larger header, or one of more fields, is answered 431. What a broker or a proxy in front
  // of it sends fits well within both.
  std::size_t headerLimit = 16 << 10;
  std::size_t headerFields = 100;
  std::chrono::milliseconds bodyTimeout{10'000};       // from header end to the body's last byte
  std::size_t handlerThreads = 16;                     // the handler pool's capacity
  std::chrono::milliseconds handlerWait{2'000};        // for a free handler thread, then 503
  std::size_t followUpThreads = 16;                    // the follow-up pool's capacity
  std::chrono::milliseconds followUpWait{2'000};       // for a free follow-up thread, then 503
  std::chrono::seconds idleTimeout{75};  // a keep-alive connection between requests; <= 120 s
  // Open connections at most; lowered to what the descriptor limit leaves beside
  // kReservedDescriptors. At the bound, the connection longest without a request in progress
  // is closed for the new one, else the one whose answer has waited longest to be written.
  std::size_t maxConnections = 512;
  int listenFd = -1;      // a listening socket to serve, made elsewhere; -1: Listen makes one
  RoutePredicate routed;  // null: every request needs the handler
  EarlyAnswer early;      // null: every routed body is read
};

/// An HTTP/1.1 server. Connections are served asynchronously on one I/O thread, bodies
/// included, so idle and slow connections cost no thread; a request takes a thread of the
/// bounded pool of reused handler threads only once its body is read (or has failed). A request
/// that then finds every pool thread busy waits up to `handlerWait` for one, then gets 503.
/// Work a handler hands on (a FollowUp) takes a thread of a second bounded pool the same way
/// (`followUpThreads`, `followUpWait`): what every client may cause, such as checking who asks,
/// stays in the handler pool and cannot take the threads of work that only some may start.
/// A keep-alive connection is closed once it has waited `idleTimeout` for its next request, an
/// answer that is not written within `headerTimeout` closes its connection, and at most
/// `maxConnections` are open at once: at the bound, a new connection closes the one longest
/// without a request in progress, else the one whose answer has waited longest to be written,
/// else the one whose body has taken longest to come; a request being handled is never cut.
/// Every descriptor it opens is close-on-exec. Listen, Serve and Shutdown may be called from
/// different threads.
class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Resolves the address, then opens, binds and listens on it before returning, so the port
  /// accepts connections once it returns none; with `listenFd`, takes that socket instead. The
  /// error is kept for Serve.
  [[nodiscard]] Error Listen();

  /// Serves the listener of Listen until Shutdown. Returns the listen error when Listen failed
  /// (or, when it was not called, Listen's own), an accept error, or ErrServerClosed.
  [[nodiscard]] Error Serve();

  /// Serve without a thread that waits: returns at once, and `done` gets what Serve would
  /// return, on the thread that ends the serving (Shutdown's, or the I/O thread for an accept
  /// error), or on this one when there is nothing to serve.
  void ServeAsync(std::function<void(Error)> done);

  /// Listen, then Serve.
  [[nodiscard]] Error ListenAndServe();

  /// Closes the listener and every idle connection, and while it waits each connection once
  /// its answer is written. Succeeds once no connection is active; fails with
  /// ErrContextCanceled as soon as `ctx` is stopped while one still is.
  [[nodiscard]] Error Shutdown(std::stop_token ctx);

  /// The bound port once listening (0 before); useful with port 0.
  unsigned short Port() const { return port_.load(); }

  class Connection;
  class ReadyBody;

 private:
  friend class Connection;
  struct Waiting;

  struct Stage;

  // On a thread other than the I/O thread: takes `listenFd` as the listener, non-blocking.
  [[nodiscard]] Error adoptListener(int listenFd);
  void doAccept();
  void onAccepted(int fd);
  // On the I/O thread, while accepting waits at the bound: resumes it once there is room, else
  // closes the connection longest without a request in progress.
  void makeRoom();
  // On the I/O thread, once the body is read: the request goes to the handler pool, or waits
  // for a free thread.
  void runHandler(std::shared_ptr<Connection> conn, SharedHeader header,
                  std::shared_ptr<ReadyBody> body);
  // On the I/O thread: runs `work` on a thread of `stage` (named `name` in reports), a throw
  // answered 500, and hands its outcome back to this thread.
  void runOn(Stage& stage, const char* name, std::shared_ptr<Connection> conn,
             SharedHeader header, std::function<Outcome(std::stop_token)> work);
  // On the I/O thread, once the handler has decided: the answer is written (after its delay),
  // or the follow-up goes to its pool.
  void onOutcome(std::shared_ptr<Connection> conn, SharedHeader header, Outcome outcome);
  // On the I/O thread: hands `job` to a free thread of `stage`, or lets it wait for one; a
  // request that waits too long is answered 503.
  void enqueue(Stage& stage, std::shared_ptr<Connection> conn, SharedHeader header,
               std::function<void()> job);
  void dispatchWaiting(Stage& stage);  // on the I/O thread, after a thread of `stage` became free
  std::size_t closeIdle();  // on the I/O thread; returns the number of active connections
  // On the I/O thread: while shutting down, closes the idle connections and, once none is
  // active, wakes Shutdown.
  void checkDrained();
  // Ends every Serve going on with `err`.
  void endServing(const Error& err);

  ServerOptions options_;
  Handler handler_;
  std::atomic<unsigned short> port_{0};
  int family_ = 0;  // of the listener; I/O thread only
  bool draining_ = false;  // a Shutdown waits for the active connections; I/O thread only

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool closed_ = false;    // guarded by mutex_
  bool drained_ = false;   // guarded by mutex_; no connection is active since Shutdown
  bool listened_ = false;  // guarded by mutex_
  Error listenError_;     // guarded by mutex_
  Error acceptError_;     // guarded by mutex_
  std::vector<std::function<void(Error)>> served_;  // guarded by mutex_; the Serve calls going on

  std::set<Connection*> connections_;                // I/O thread only
  // I/O thread only: the connections without a request in progress, longest so first.
  std::list<Connection*> resting_;
  // I/O thread only: the connections writing an answer, the longest writing first.
  std::list<Connection*> writing_;
  // I/O thread only: the connections reading a request's body, the longest reading first.
  std::list<Connection*> reading_;
  const std::size_t maxConnections_;
  bool acceptPaused_ = false;        // I/O thread only; at the bound, until there is room
  Connection* victim_ = nullptr;     // I/O thread only; closed for room, not yet gone

  std::stop_source handlersStop_;
  std::unique_ptr<Stage> handlers_;
  std::unique_ptr<Stage> followUps_;

  // Last, so that connections destroyed with the I/O context still find the members above.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread ioThread_;
};

/// The answer as it goes on the wire, as Beast's serializer writes it: the status line, the
/// fields in their order, and the body as it is (the answer has its length, never chunks).
std::string WireText(const Response& res);

/// The plain-text 404 answer for every request without a route.
Response NotFound(const RequestHeader& req);

/// A plain-text answer with the headers every plain-text error carries.
Response PlainText(const RequestHeader& req, http::status status, std::string body);

}  // namespace plimo::server
