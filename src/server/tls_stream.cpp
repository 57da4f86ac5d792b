#include "server/tls_stream.h"

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plimo::server {

namespace asio = boost::asio;

TlsStream::TlsStream(Socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)), wire_(std::make_unique<Wire>()), ssl_(::SSL_new(ctx)) {
  // The BIO leaves the descriptor to the socket: closing is the socket's alone.
  wire_->fd = socket_.native_handle();
  BIO* bio = ssl_ && wireMethod() != nullptr ? ::BIO_new(wireMethod()) : nullptr;
  if (bio == nullptr) {
    ssl_.reset();
  } else {
    ::BIO_set_data(bio, wire_.get());
    ::BIO_set_init(bio, 1);
    ::SSL_set_bio(ssl_.get(), bio, bio);  // takes the one reference
    ::SSL_set_accept_state(ssl_.get());
    // Empty record buffers go back to the allocator, so an idle connection holds none; a write
    // ends after a record, as a write_some should.
    ::SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // A request body may hold a password: OpenSSL wipes what it decrypted once it is read.
    ::SSL_set_options(ssl_.get(), SSL_OP_CLEANSE_PLAINTEXT);
  }
  ::ERR_clear_error();
}

bool TlsStream::Pending() const {
  return wire_->begin < wire_->end || (ssl_ && ::SSL_has_pending(ssl_.get()) == 1);
}

// As OpenSSL's socket BIO does, with the bytes read ahead first: read(2) and write(2) on the
// descriptor, a call that would block marked to be tried again, and the peer's end kept for
// BIO_eof, by which OpenSSL tells a cut connection.
int TlsStream::wireRead(BIO* bio, char* out, std::size_t size, std::size_t* got) {
  auto* wire = static_cast<Wire*>(::BIO_get_data(bio));
  ::BIO_clear_retry_flags(bio);
  *got = 0;
  if (wire->begin < wire->end) {
    const std::size_t n = std::min(size, wire->end - wire->begin);
    std::memcpy(out, wire->ahead.data() + wire->begin, n);
    wire->begin += n;
    *got = n;
    return 1;
  }
  const ssize_t n = ::read(wire->fd, out, size);
  if (n > 0) {
    *got = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    wire->eof = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    ::BIO_set_retry_read(bio);
  }
  return 0;
}

int TlsStream::wireWrite(BIO* bio, const char* in, std::size_t size, std::size_t* put) {
  auto* wire = static_cast<Wire*>(::BIO_get_data(bio));
  ::BIO_clear_retry_flags(bio);
  *put = 0;
  const ssize_t n = ::write(wire->fd, in, size);
  if (n >= 0) {
    *put = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ::BIO_set_retry_write(bio);
  return 0;
}

long TlsStream::wireCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  const auto* wire = static_cast<const Wire*>(::BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return wire->eof ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(wire->end - wire->begin);
    default:
      return 0;
  }
}

BIO_METHOD* TlsStream::wireMethod() {
  static BIO_METHOD* const method = [] {
    const int type = ::BIO_get_new_index();
    BIO_METHOD* m = type < 0 ? nullptr : ::BIO_meth_new(type | BIO_TYPE_SOURCE_SINK, "socket");
    if (m != nullptr &&
        (::BIO_meth_set_read_ex(m, wireRead) != 1 || ::BIO_meth_set_write_ex(m, wireWrite) != 1 ||
         ::BIO_meth_set_ctrl(m, wireCtrl) != 1)) {
      ::BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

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
