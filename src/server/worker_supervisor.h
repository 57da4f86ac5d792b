#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "runtime/error.h"
#include "runtime/handler_pool.h"
#include "runtime/timers.h"
#include "runtime/unique_fd.h"
#include "server/channel.h"
#include "server/launcher_server.h"

namespace plimo::server {

/// The hidden first argument that makes the daemon's binary the network worker.
inline constexpr std::string_view kWorkerArgument = "--network-worker";
/// The system account the network worker runs as; never root.
inline constexpr std::string_view kWorkerAccount = "plimo-net";
/// The worker's root: an empty folder owned by root, made by the monitor when missing.
inline constexpr std::string_view kWorkerRoot = "/var/lib/plimo-launcher/worker-root";

/// The monitor's side of the network worker: it binds the port, starts the worker (the
/// daemon's own binary again, with kWorkerArgument), hands it the listening socket and a
/// SOCK_SEQPACKET channel, and serves what the worker sends: every request is checked again
/// (DecodeWorkerMessage) and handled by the LauncherServer, whose guessing limit and failure
/// delay hold here, whatever the worker does. A worker that sends garbage or dies is replaced,
/// on the same listening socket, after a delay that grows while it keeps dying (at most 10 s).
/// The monitor never accepts on the socket. Methods may be called from any thread.
class WorkerSupervisor {
 public:
  struct Options {
    std::string address;                    // host:port to bind
    bool tls = false;                       // the default port is 443 with TLS, else 80
    std::vector<std::string> args;          // the daemon's own arguments, handed to the worker
    std::size_t handlerThreads = 16;        // for decoding checks and authentication
    std::size_t followUpThreads = 16;       // for session starts
    std::chrono::milliseconds wait{2'000};  // for a free thread, then 503
    /// Called on the supervising thread with the record of each worker's end.
    std::function<void(const Error&)> onWorkerEnd;
  };

  /// The longest wait before a worker that keeps dying is started again.
  static constexpr std::chrono::seconds kMaxRestartDelay{10};
  /// Requests from the worker handled at once, waiting included; more are answered 503.
  static constexpr std::size_t kMaxRequests = 256;

  WorkerSupervisor(LauncherServer& launcher, Options options);
  /// Stops the worker and ends what is still handled: follow-ups see their token stop.
  ~WorkerSupervisor();
  WorkerSupervisor(const WorkerSupervisor&) = delete;
  WorkerSupervisor& operator=(const WorkerSupervisor&) = delete;

  /// Binds the address; the error is kept for ServeAsync.
  [[nodiscard]] Error Listen();

  /// Starts the worker and waits until it accepts (or has failed to, or 30 s have passed).
  [[nodiscard]] Error Start();

  /// `done` gets the listen or start error at once, or ErrServerClosed once Shutdown ran.
  void ServeAsync(std::function<void(Error)> done);

  /// Stops the worker, whose connections close with it. Succeeds once no request is handled
  /// here; fails with ErrContextCanceled as soon as `ctx` is stopped while one still is.
  [[nodiscard]] Error Shutdown(std::stop_token ctx);

  /// Tells the worker the session's connection status, for its 409 gate. Never blocks longer
  /// than the channel's send deadline.
  void SendConnStatus(int32_t status);

 private:
  struct Worker;
  struct Job;

  // The supervising thread: the channel, the worker's end, restarts.
  void supervise(std::stop_token stop);
  // Starts a new worker: sets worker_.
  [[nodiscard]] Error spawn();
  // A message from `w`; false when `w` must go.
  bool onMessage(const std::shared_ptr<Worker>& w, std::string_view datagram);
  void handle(const std::shared_ptr<Worker>& w, SessionRequest req);
  void send(const std::shared_ptr<Worker>& w, uint32_t id, const Response& res);
  // Runs `job` on `pool`, or queues it for up to options_.wait; 503 after that.
  void enqueue(HandlerPool& pool, std::deque<std::shared_ptr<Job>>& queue,
               const std::shared_ptr<Job>& job);
  void dispatch(HandlerPool& pool, std::deque<std::shared_ptr<Job>>& queue);
  void finished();        // one request less
  bool anyWorkerReady();  // takes mutex_

  LauncherServer& launcher_;
  const Options options_;
  std::string program_;  // this binary
  UniqueFd listener_;
  Error listenError_;

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::shared_ptr<Worker> worker_;   // guarded by mutex_; the one running
  bool ready_ = false;               // guarded by mutex_; worker_ accepts
  bool everReady_ = false;           // guarded by mutex_; a worker has accepted
  Error startError_;                 // guarded by mutex_; the first worker could not start
  bool shuttingDown_ = false;        // guarded by mutex_
  std::size_t requests_ = 0;         // guarded by mutex_; handled here now
  std::function<void(Error)> done_;  // guarded by mutex_
  std::deque<std::shared_ptr<Job>> handlerQueue_;   // guarded by mutex_
  std::deque<std::shared_ptr<Job>> followUpQueue_;  // guarded by mutex_

  UniqueFd wake_;  // eventfd: the supervising thread looks again
  std::stop_source handlersStop_;
  Timers timers_;
  HandlerPool handlers_;
  HandlerPool followUps_;
  std::jthread thread_;  // last: it uses all of the above
};

}  // namespace plimo::server
