#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"

namespace plimo::testing {

/// One request as it arrived.
struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

/// A minimal HTTP/1.1 server on 127.0.0.1 with one connection at a time: it records every
/// request and either answers each with a fixed response or never answers at all.
class FakeHttpServer {
 public:
  /// `response` is sent verbatim after each request; empty means never answer.
  explicit FakeHttpServer(std::string response);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int Port() const { return port_; }

  /// Waits (up to a generous guard against hanging the test) until `count` requests have
  /// arrived and returns all recorded so far.
  std::vector<Request> WaitFor(size_t count);

  /// The requests recorded so far.
  std::vector<Request> Requests();

  static std::string Answer(int status, const std::string& extraHeaders = "");

 private:
  void serve();
  void serveConnection(int fd);
  bool takeRequests(std::string& buffer, int fd);

  std::string response_;
  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd: readable once the server should stop
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace plimo::testing
