#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "runtime/error.h"
#include "runtime/unique_fd.h"
#include "server/channel.h"
#include "server/http_server.h"

namespace plimo::server {

/// The network worker's end of the channel to the monitor. The worker's HTTP server asks it
/// for the early answers (the 409 while a user is connected, from the status the monitor last
/// sent) and hands it each routed request: the body is decoded here, sent to the monitor with
/// the client's address, and answered with what the monitor sends back, while no thread waits.
/// Admit and Route may be called from any thread; Run from one.
class MonitorLink {
 public:
  /// At most this many requests wait for the monitor at once; more are answered 503.
  static constexpr std::size_t kMaxWaiting = 1024;

  explicit MonitorLink(UniqueFd channel);
  /// Closes every waiting request unanswered. Call before the HTTP server goes.
  ~MonitorLink();
  MonitorLink(const MonitorLink&) = delete;
  MonitorLink& operator=(const MonitorLink&) = delete;

  /// The server's early answer: 404 routes go on to Route, the rest are admitted or refused.
  std::optional<Response> Admit(const RequestHeader& req);

  /// The server's handler: 404 for what has no route, the decoding error's answer, else the
  /// request goes to the monitor and its answer comes later.
  Outcome Route(const RequestHeader& req, BodyReader& body);

  /// Waits up to `deadline` for the monitor's first message, the connection status, which the
  /// 409 gate needs before the first request is accepted.
  [[nodiscard]] Error ReceiveFirstStatus(std::chrono::milliseconds deadline);

  /// Tells the monitor that the worker accepts connections.
  [[nodiscard]] Error SendReady();

  /// Reads the monitor's messages until its end closes, the channel breaks or the monitor
  /// sends what it never would; returns why. Requests still waiting are then closed unanswered.
  [[nodiscard]] Error Run();

 private:
  struct Waiting;

  // The request `id` has its answer, or none when the channel has ended.
  void answered(uint32_t id, std::optional<Reply> reply);
  void closeAll();

  UniqueFd channel_;
  std::atomic<int32_t> connStatus_{-1};
  std::mutex mutex_;
  uint32_t nextId_ = 0;                                   // guarded by mutex_
  std::map<uint32_t, std::shared_ptr<Waiting>> waiting_;  // guarded by mutex_
  bool ended_ = false;                                    // guarded by mutex_
};

}  // namespace plimo::server
