#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace plimo::server {

/// The server side of a TLS connection, driving OpenSSL directly on the non-blocking socket's
/// descriptor: it keeps no buffer of its own but a small one for the bytes read while waiting
/// (AwaitBytes), and OpenSSL releases its record buffers whenever they are empty, so an idle
/// connection costs little more than its SSL object. An operation that would block waits for
/// the socket's readiness and tries again.
///
/// Meets Beast's AsyncReadStream and AsyncWriteStream. One operation of each direction at a
/// time, all on the socket's executor (one thread). Once the socket is closed, no operation
/// touches the descriptor again: its number may belong to another connection by then.
class TlsStream {
 public:
  // Asio's and Beast's stream requirements name the executor type and the operations.
  // NOLINTBEGIN(readability-identifier-naming)
  using executor_type = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, executor_type>;
  using ErrorCode = boost::system::error_code;

  /// Takes the connected socket; `ctx` gives the certificate and the protocol settings.
  TlsStream(Socket socket, SSL_CTX* ctx);

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  /// True while received bytes are not yet read, by OpenSSL or in the stream's own buffer: a
  /// wait for the socket's readiness would not see them.
  bool Pending() const;

  /// Waits for the peer's next bytes by reading the first of them into the stream's small
  /// buffer, which OpenSSL reads before the socket. A wait for readiness would change the epoll
  /// set every time; a read that left the socket empty lets the next one wait at no cost.
  /// Completes at once while Pending(); with eof once the peer has closed.
  template <typename Handler>
  void AwaitBytes(Handler&& handler) {
    if (Pending()) {
      return boost::asio::post(
          socket_.get_executor(),
          [handler = std::forward<Handler>(handler)]() mutable { handler(ErrorCode()); });
    }
    Wire* wire = wire_.get();
    socket_.async_read_some(boost::asio::buffer(wire->ahead),
                            [wire, handler = std::forward<Handler>(handler)](
                                const ErrorCode& ec, std::size_t n) mutable {
                              wire->begin = 0;
                              wire->end = ec ? 0 : n;
                              handler(ec);
                            });
  }

  /// The TLS handshake as the server.
  template <typename Token>
  auto async_handshake(Token&& token) {
    return run<false>([this] { return step(::SSL_do_handshake(ssl_.get()), 0); },
                      std::forward<Token>(token));
  }

  /// Sends close_notify; it does not wait for the peer's.
  template <typename Token>
  auto async_shutdown(Token&& token) {
    return run<false>(
        [this] {
          const int ret = ::SSL_shutdown(ssl_.get());
          return step(ret >= 0 ? 1 : ret, 0);
        },
        std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const auto to = first<boost::asio::mutable_buffer>(buffers);
    return run<true>(
        [this, to] {
          std::size_t n = 0;
          const int ret = ::SSL_read_ex(ssl_.get(), to.data(), to.size(), &n);
          return step(ret, n);
        },
        std::forward<Token>(token), to.size() == 0);
  }

  /// Writes one TLS record: the buffers' bytes up to a record's size, gathered when there are
  /// several (an answer's header and body), so that an answer leaves as one record.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // OpenSSL wants a write that would block tried again with the same bytes: `from` stays, and
    // gathered bytes stay in `gathered`, which lives as long as the operation.
    std::shared_ptr<char[]> gathered;
    boost::asio::const_buffer from = first<boost::asio::const_buffer>(buffers);
    if (from.size() < kRecordSize && boost::asio::buffer_size(buffers) > from.size()) {
      const std::size_t size = std::min(boost::asio::buffer_size(buffers), kRecordSize);
      gathered.reset(new char[size]);
      boost::asio::buffer_copy(boost::asio::buffer(gathered.get(), size), buffers);
      from = boost::asio::const_buffer(gathered.get(), size);
    }
    return run<true>(
        [this, from, gathered = std::move(gathered)] {
          std::size_t n = 0;
          const int ret = ::SSL_write_ex(ssl_.get(), from.data(), from.size(), &n);
          return step(ret, n);
        },
        std::forward<Token>(token), from.size() == 0);
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  // The most plaintext one TLS record carries.
  static constexpr std::size_t kRecordSize = 16384;

  // What one non-blocking OpenSSL call came to.
  struct Step {
    enum Kind { Done, WantRead, WantWrite } kind = Done;
    ErrorCode ec;
    std::size_t n = 0;
  };

  // Tries `attempt` until it neither wants to read nor to write, waiting for the socket between
  // tries. A completion that needed no wait is posted: a handler never runs inside the call
  // that started it.
  template <bool Sized, typename Attempt>
  struct Op {
    TlsStream* stream;
    Attempt attempt;
    bool empty = false;   // nothing to transfer: completes at once
    bool waited = false;  // past the first wait: the handler may be called directly
    bool posted = false;  // `result` is the outcome, on its way through the executor
    Step result{};

    template <typename Self>
    void operator()(Self& self, ErrorCode ec = {}) {
      if (posted) return finish(self, result);
      Step s;
      if (ec) {
        s.ec = ec;
      } else if (!stream->socket_.is_open()) {
        s.ec = boost::asio::error::bad_descriptor;
      } else if (!stream->ssl_) {
        s.ec = boost::asio::error::no_memory;
      } else if (!empty) {
        // A stale error, or errno, would be taken for this call's.
        ::ERR_clear_error();
        errno = 0;
        s = attempt();
      }
      if (s.kind != Step::Done) {
        waited = true;
        return stream->socket_.async_wait(
            s.kind == Step::WantRead ? Socket::wait_read : Socket::wait_write, std::move(self));
      }
      if (waited) return finish(self, s);
      result = s;
      posted = true;
      boost::asio::post(stream->socket_.get_executor(), std::move(self));
    }

    template <typename Self>
    static void finish(Self& self, const Step& s) {
      if constexpr (Sized) {
        self.complete(s.ec, s.n);
      } else {
        self.complete(s.ec);
      }
    }
  };

  template <bool Sized, typename Attempt, typename Token>
  auto run(Attempt attempt, Token&& token, bool empty = false) {
    using Signature =
        std::conditional_t<Sized, void(ErrorCode, std::size_t), void(ErrorCode)>;
    return boost::asio::async_compose<Token, Signature>(
        [op = Op<Sized, Attempt>{this, std::move(attempt), empty}](
            auto& self, ErrorCode ec = {}) mutable { op(self, ec); },
        token, socket_);
  }

  template <typename Buffer, typename Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Maps the result of an OpenSSL call to a step, and leaves the thread's OpenSSL error queue
  // empty for the next call.
  Step step(int ret, std::size_t n);

  struct SslFree {
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
  };

  // What OpenSSL reads and writes through, in place of a socket BIO: the descriptor, and the
  // bytes AwaitBytes read, which go first. They are still encrypted: nothing to wipe.
  struct Wire {
    int fd = -1;
    bool eof = false;  // the peer has closed
    std::size_t begin = 0, end = 0;
    std::array<char, 256> ahead;  // a usual request's record, and little more
  };
  static int wireRead(BIO* bio, char* out, std::size_t size, std::size_t* got);
  static int wireWrite(BIO* bio, const char* in, std::size_t size, std::size_t* put);
  static long wireCtrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* wireMethod();

  Socket socket_;
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<SSL, SslFree> ssl_;  // after wire_, which its BIO points to
};

}  // namespace plimo::server
