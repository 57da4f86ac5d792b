#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runtime/unique_fd.h"

namespace plimo::testing {

/// A client that pipelines requests and never reads the answers: a small receive window, then
/// `request` again and again until the server stops taking them (a write waits 200 ms, then
/// what waits in the send queue has not moved for 1.5 s) or `maxBytes` are sent (at least four
/// times the largest TCP buffer the host allows), within 60 s. Over TLS when given a client
/// context.
class StalledReader {
 public:
  StalledReader(int port, SSL_CTX* tls, const std::string& request,
                std::size_t maxBytes = 16 << 20);
  StalledReader(StalledReader&&) = default;
  StalledReader& operator=(StalledReader&&) = default;

  /// The server stopped taking requests: its answers wait for this client to read them.
  bool Stalled() const { return stalled_; }
  /// Waits up to `limit` for the server to end the connection, without reading a byte.
  bool EndedWithin(std::chrono::milliseconds limit) const;

 private:
  // Nothing of the send queue went out for 1.5 s: the server reads no more.
  bool serverStopped() const;

  struct SslFree {
    void operator()(SSL* ssl) const { ::SSL_free(ssl); }
  };
  UniqueFd fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool stalled_ = false;
};

}  // namespace plimo::testing
