#include "server/tls_stream.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

#include <cerrno>

namespace plimo::server {

namespace asio = boost::asio;

TlsStream::TlsStream(Socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), ssl_(::SSL_new(ctx)) {
  // The socket BIO leaves the descriptor to the socket: closing is the socket's alone.
  if (ssl_ && ::SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) ssl_.reset();
  if (ssl_) {
    ::SSL_set_accept_state(ssl_.get());
    // Empty record buffers go back to the allocator, so an idle connection holds none; a write
    // ends after a record, as a write_some should.
    ::SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // A request body may hold a password: OpenSSL wipes what it decrypted once it is read.
    ::SSL_set_options(ssl_.get(), SSL_OP_CLEANSE_PLAINTEXT);
  }
  ::ERR_clear_error();
}

bool TlsStream::Pending() const { return ssl_ && ::SSL_has_pending(ssl_.get()) == 1; }

TlsStream::Step TlsStream::step(int ret, std::size_t n) {
  const int savedErrno = errno;
  Step s{.n = n};
  if (ret > 0) {
    ::ERR_clear_error();
    return s;
  }
  switch (::SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      s.kind = Step::WantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      s.kind = Step::WantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      s.ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // No errno: the peer closed without close_notify.
      s.ec = savedErrno != 0 ? ErrorCode(savedErrno, boost::system::system_category())
                             : ErrorCode(asio::ssl::error::stream_truncated);
      break;
    default: {
      const unsigned long code = ::ERR_peek_last_error();
      s.ec = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                 ? ErrorCode(asio::ssl::error::stream_truncated)
                 : ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
      break;
    }
  }
  ::ERR_clear_error();
  return s;
}

}  // namespace plimo::server
