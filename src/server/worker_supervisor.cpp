/*
 * Keeps one network worker process running on the listening socket and answers the requests it
 * sends over a packet channel. The supervising thread polls the worker's pidfd, its channel and an
 * eventfd, starts replacements and passes decoded requests through onMessage to handle. There a
 * request goes to the handler pool, and a session start moves on to a second pool; jobs without a
 * free thread wait in a queue that dispatch empties and a timer bounds. mutex_ guards the current
 * worker, both queues, the request count and the shutdown flag. Listen must come before Start.
 */
#include "server/worker_supervisor.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "logger/logger.h"
#include "runtime/process.h"
#include "runtime/secret.h"
#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo::server {
namespace {

using namespace std::chrono_literals;

// Also bounds how long spawn and SendConnStatus hold mutex_, since both send under it.
constexpr std::chrono::milliseconds kSendDeadline = 2s;
constexpr std::chrono::seconds kReadyWait{30};
// A worker that lived this long before it died was no crash loop.
constexpr std::chrono::seconds kStableRun{30};
constexpr std::chrono::milliseconds kFirstBackoff{500};
// The worker has this long to end once told to, then it is killed.
constexpr std::chrono::seconds kStopWait{2};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd names the process, not its number, so a late signal cannot hit another process that was
// given the same id. Failures are ignored: the worker may simply have ended.
void pidfdSignal(int pidfd, int sig) {
  (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// On a pidfd this waits for the process to end; on wake_ it is a sleep that a write cuts short.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n >= 0) return n == 1;
    if (errno != EINTR) return false;
  }
}

Response busy(const RequestHeader& req) {
  return PlainText(req, http::status::service_unavailable,
                   "503 service unavailable: every handler is busy\n");
}

}  // namespace

// One worker process and its end of the channel.
struct WorkerSupervisor::Worker {
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd channel;
  bool ready = false;        // supervising thread only
  bool channelDone = false;  // supervising thread only; nothing more is read from it
  bool stopped = false;      // supervising thread only; told to end
  std::chrono::steady_clock::time_point started;
  std::set<uint32_t> open;  // guarded by the supervisor's mutex_; requests it has here
};

// A request's work, waiting for a thread.
struct WorkerSupervisor::Job {
  // The worker and id below are also captured in run; they are kept here so that the timer in
  // enqueue can answer without running the job.
  std::function<void()> run;
  std::shared_ptr<Worker> worker;
  uint32_t id = 0;
};

// The pools are sized from options_ because the parameter has been moved from by then, so options_
// must stay declared before them.
WorkerSupervisor::WorkerSupervisor(LauncherServer& launcher, Options options)
    : launcher_(launcher),
      options_(std::move(options)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      timers_("worker-answers"),
      handlers_("monitor-auth", options_.handlerThreads,
                [this] { dispatch(handlers_, handlerQueue_); }),
      followUps_("monitor-start", options_.followUpThreads,
                 [this] { dispatch(followUps_, followUpQueue_); }) {
  std::error_code ec;
  // Read once, at construction: after the binary is replaced on disk, the link would read with "
  // (deleted)" at its end. A failure does not throw but leaves program_ empty.
  program_ = std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

WorkerSupervisor::~WorkerSupervisor() {
  {
    std::lock_guard lock(mutex_);
    shuttingDown_ = true;
    // No worker outlives its supervisor, whether or not Shutdown ran.
    if (worker_) pidfdSignal(worker_->pidfd.Get(), SIGKILL);
  }
  // supervise tests its token only between polls, and its poll has no timeout, so the eventfd
  // write must follow the stop request.
  thread_.request_stop();
  if (wake_.Valid()) {
    const uint64_t one = 1;
    (void)::write(wake_.Get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // Requested before the pools are stopped, so that a follow-up still running sees its token stop.
  // Shutdown leaves this token alone.
  handlersStop_.request_stop();
  followUps_.Stop();
  handlers_.Stop();
}

Error WorkerSupervisor::Listen() {
  std::expected<UniqueFd, Error> fd = ListenTcp(options_.address, options_.tls);
  if (!fd) {
    listenError_ = fd.error();
    return listenError_;
  }
  listener_ = std::move(*fd);
  return {};
}

Error WorkerSupervisor::spawn() {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries: one send is one receive. With SOCK_CLOEXEC, other
  // programs the daemon executes do not inherit either end; the worker gets its own through
  // passFds.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return SysError("network worker: socketpair", errno);
  }
  // theirs closes here when spawn returns. If this process kept it open, the worker's death would
  // not show as a closed channel.
  UniqueFd mine(fds[0]), theirs(fds[1]);
  // With process id 812 and the single daemon argument -v, the worker is started as: program_,
  // --network-worker, 812, -v.
  std::vector<std::string> argv = {program_, std::string(kWorkerArgument),
                                   std::to_string(::getpid())};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::expected<pid_t, Error> pid =
      Spawn({.path = program_, .argv = argv, .passFds = {listener_.Get(), theirs.Get()}});
  if (!pid) return Wrapf(pid.error(), "network worker: {}", pid.error());
  auto w = std::make_shared<Worker>();
  w->pid = *pid;
  w->pidfd.Reset(pidfdOpen(*pid));
  w->channel = std::move(mine);
  w->started = std::chrono::steady_clock::now();
  // Without a pidfd the worker's end could not be polled, so it is ended and reaped on the spot.
  // errno is read first, as kill and waitpid may change it.
  if (!w->pidfd.Valid()) {
    const Error err = SysError("network worker: pidfd_open", errno);
    (void)::kill(*pid, SIGKILL);
    (void)::waitpid(*pid, nullptr, 0);
    ChildReaped(*pid);
    return err;
  }
  std::lock_guard lock(mutex_);
  // Before the worker accepts anything, and under the lock that orders every status sent: the
  // gate of a connected user holds from the new worker's first request on.
  std::expected<std::string, Error> text =
      EncodeMessage(MonitorMessage(ConnStatusUpdate{launcher_.launcService->ConnStatus()}));
  if (text) (void)SendDatagram(w->channel.Get(), *text, kSendDeadline);
  worker_ = std::move(w);
  return {};
}

Error WorkerSupervisor::Start() {
  if (listenError_) return listenError_;
  // The worker's empty root, when missing; the worker itself refuses one that is not fit, or
  // none, with an error record of its own.
  for (const char* dir : {"/var/lib/plimo-launcher", kWorkerRoot.data()}) {
    // The parent comes first in the list, so a failure there ends the loop: the second folder lies
    // inside it.
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) {
      logger::Get()
          .Warn()
          .Err(SysError(fmt::format("mkdir {}", dir), errno))
          .Msg("network worker: no root folder made");
      break;
    }
  }
  // The first worker is started on the caller's thread, so a failure goes straight back; supervise
  // starts the later ones.
  if (Error err = spawn()) return err;
  thread_ = std::jthread([this](std::stop_token stop) {
    SetThreadName("worker-watch");
    (void)RunGuarded("worker-watch", [&] { supervise(stop); });
  });
  std::unique_lock lock(mutex_);
  // onMessage sets ready_, and supervise sets startError_ when the worker ends before that. The
  // message below spells out the value of kReadyWait, so change both together. A timeout leaves
  // the worker and its thread running.
  if (!cv_.wait_for(lock, kReadyWait, [this] { return ready_ || startError_; })) {
    return New("network worker: not ready within 30 s");
  }
  return startError_;
}

void WorkerSupervisor::ServeAsync(std::function<void(Error)> done) {
  std::unique_lock lock(mutex_);
  if (listenError_ || startError_) {
    Error err = listenError_ ? listenError_ : startError_;
    // Unlocked before the call, because a callback that came back into this object would block on
    // mutex_.
    lock.unlock();
    return done(err);
  }
  if (shuttingDown_) {
    lock.unlock();
    return done(ErrServerClosed);
  }
  done_ = std::move(done);
}

Error WorkerSupervisor::Shutdown(std::stop_token ctx) {
  std::shared_ptr<Worker> w;
  std::function<void(Error)> done;
  {
    std::lock_guard lock(mutex_);
    // The flag is set and the callback taken in one locked step: a ServeAsync that comes later
    // sees the flag and reports ErrServerClosed itself.
    shuttingDown_ = true;
    w = worker_;
    done = std::move(done_);
  }
  // The worker goes first: its connections close with it, and no request comes any more.
  if (w) pidfdSignal(w->pidfd.Get(), SIGTERM);
  if (w) (void)waitReadable(w->pidfd.Get(), kStopWait);
  // Sent even if the worker ended in time; on an ended process it does nothing.
  if (w) pidfdSignal(w->pidfd.Get(), SIGKILL);
  // Matters when no worker runs: supervise may be waiting out a restart delay, and this ends the
  // wait.
  const uint64_t one = 1;
  (void)::write(wake_.Get(), &one, sizeof one);
  listener_.Reset();
  Error err;
  {
    std::unique_lock lock(mutex_);
    // False only if ctx stopped while requests remain. With requests_ at 0, even a ctx already
    // stopped gives success.
    if (!cv_.wait(lock, ctx, [this] { return requests_ == 0; })) err = ErrContextCanceled;
  }
  if (done) done(ErrServerClosed);
  return err;
}

//------------------------------------------------------------------------------
// The supervising thread

void WorkerSupervisor::supervise(std::stop_token stop) {
  const auto& log = logger::Get();
  int crashes = 0;
  std::string buf;
  while (!stop.stop_requested()) {
    std::shared_ptr<Worker> w;
    {
      std::lock_guard lock(mutex_);
      // With a worker still there the thread stays on, since it has to reap it.
      if (shuttingDown_ && !worker_) return;
      w = worker_;
    }
    if (!w) {
      if (Error err = spawn()) {
        log.Error().Err(err).Msg("network worker not started");
        // The wait below is 500 ms doubled once per crash: 1 s after the first failure, then 2, 4
        // and 8 s; the fifth would be 16 s and is cut to 10 s.
        ++crashes;
      } else {
        continue;
      }
    }
    if (!w) {
      // Wait before the next try, or until stopped.
      const auto delay = std::min<std::chrono::milliseconds>(
          kMaxRestartDelay, kFirstBackoff * (1 << std::min(crashes, 6)));
      (void)waitReadable(wake_.Get(), delay);
      continue;
    }

    // poll skips a negative descriptor. A closed channel left in the set would report a hang-up
    // each time and make the loop spin.
    std::array<pollfd, 3> p{
        {{.fd = wake_.Get(), .events = POLLIN, .revents = 0},
         {.fd = w->pidfd.Get(), .events = POLLIN, .revents = 0},
         {.fd = w->channelDone ? -1 : w->channel.Get(), .events = POLLIN, .revents = 0}}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log.Error().Err(SysError("poll", errno)).Msg("network worker not watched");
      return;
    }
    if (p[0].revents != 0) {
      uint64_t n = 0;
      (void)::read(wake_.Get(), &n, sizeof n);
    }
    // Read before the worker's end is handled, so that its last messages count: a WorkerReady
    // found here sets everReady_, and the end below is then no start error.
    if (p[2].revents != 0) {
      for (;;) {
        std::expected<bool, Error> got = ReceiveDatagram(w->channel.Get(), buf);
        if (!got) {
          if (!Is(got.error(), ErrChannelClosed)) {
            log.Error().Err(got.error()).Msg("network worker: message refused, worker replaced");
          }
          w->channelDone = true;
          break;
        }
        if (!*got) break;
        const bool ok = onMessage(w, buf);
        // The datagram may hold a password. The decoded copy is separate and wiped elsewhere.
        WipeString(buf);
        if (!ok) {
          w->channelDone = true;
          break;
        }
      }
      // A worker without a usable channel may still be running. Killing it makes its pidfd
      // readable, and the branch below then clears the way for a new one.
      if (w->channelDone && !w->stopped) {
        w->stopped = true;
        pidfdSignal(w->pidfd.Get(), SIGKILL);
      }
    }
    if (p[1].revents != 0) {
      int status = 0;
      if (::waitpid(w->pid, &status, 0) != w->pid) continue;
      ChildReaped(w->pid);
      Error end = StatusError(status);
      // A worker is not meant to end by itself, so a clean exit is an error too; Start would
      // otherwise get no startError_ to wake up for.
      if (!end) end = New("exit status 0");
      bool quiet = false;
      {
        std::lock_guard lock(mutex_);
        quiet = shuttingDown_;
        worker_.reset();
        ready_ = false;
        if (!everReady_ && !quiet) startError_ = Wrapf(end, "network worker ended: {}", end);
      }
      cv_.notify_all();
      if (quiet) return;
      log.Error().Err(end).Msg("network worker ended");
      if (options_.onWorkerEnd) options_.onWorkerEnd(Wrapf(end, "network worker ended: {}", end));
      if (!anyWorkerReady()) return;  // the first never came up: Start tells why
      const bool loop = std::chrono::steady_clock::now() - w->started < kStableRun;
      crashes = loop ? crashes + 1 : 0;
      // After short runs in a row the first restart comes at once, the second after 500 ms, then
      // 1, 2, 4, 8 and 10 s. A run of 30 s or more, counted from spawn, sets crashes back to 0.
      if (crashes > 1) {
        // A crash loop: wait longer each time, never more than kMaxRestartDelay.
        const auto delay = std::min<std::chrono::milliseconds>(
            kMaxRestartDelay, kFirstBackoff * (1 << std::min(crashes - 2, 6)));
        (void)waitReadable(wake_.Get(), delay);
      }
    }
  }
}

// Holds the worker to its protocol: one WorkerReady first, then requests whose ids are not open.
// On false, supervise kills the worker.
bool WorkerSupervisor::onMessage(const std::shared_ptr<Worker>& w, std::string_view datagram) {
  const auto& log = logger::Get();
  std::expected<WorkerMessage, Error> msg = DecodeWorkerMessage(datagram);
  if (!msg) {
    log.Error().Err(msg.error()).Msg("network worker: message refused, worker replaced");
    return false;
  }
  if (std::holds_alternative<WorkerReady>(*msg)) {
    if (w->ready) {
      log.Error().Msg("network worker: message refused, worker replaced");
      return false;
    }
    w->ready = true;
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
      everReady_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // A new message type needs its own branch above, as std::get throws on anything but a
  // SessionRequest.
  SessionRequest& req = std::get<SessionRequest>(*msg);
  if (!w->ready) {
    WipeString(req.data.Password);
    log.Error().Msg("network worker: message refused, worker replaced");
    return false;
  }
  {
    // The lock may be dropped before handle inserts the id, because only the supervising thread
    // adds to open.
    std::lock_guard lock(mutex_);
    if (w->open.contains(req.id)) {
      WipeString(req.data.Password);
      log.Error().Msg("network worker: message refused, worker replaced");
      return false;
    }
  }
  handle(w, std::move(req));
  return true;
}

bool WorkerSupervisor::anyWorkerReady() {
  std::lock_guard lock(mutex_);
  return everReady_;
}

void WorkerSupervisor::SendConnStatus(int32_t status) {
  std::expected<std::string, Error> text = EncodeMessage(MonitorMessage(ConnStatusUpdate{status}));
  // Under the lock, so that a new worker's first status cannot overtake this one.
  std::lock_guard lock(mutex_);
  // With no worker the status is dropped; spawn reads the current one for the next worker.
  if (worker_ && text) (void)SendDatagram(worker_->channel.Get(), *text, kSendDeadline);
}

//------------------------------------------------------------------------------
// Requests

void WorkerSupervisor::handle(const std::shared_ptr<Worker>& w, SessionRequest req) {
  const bool app = req.route == SessionRoute::App;
  // Built from the route alone: App gives POST /app, anything else POST /auth, both as HTTP/1.1.
  RequestHeader header;
  header.method(http::verb::post);
  header.target(app ? "/app" : "/auth");
  header.version(11);
  {
    std::lock_guard lock(mutex_);
    if (requests_ >= kMaxRequests || shuttingDown_) {
      WipeString(req.data.Password);
      send(w, req.id, busy(header));
      return;
    }
    // From here on, each way a job can end calls send and then finished, once.
    ++requests_;
    w->open.insert(req.id);
  }
  auto job = std::make_shared<Job>();
  job->worker = w;
  job->id = req.id;
  // Shared because run is copied on its way to a pool: the copies then point to one request, and
  // wiping its password reaches them all.
  auto data = std::make_shared<SessionRequest>(std::move(req));
  job->run = [this, w, header, data, app] {
    std::optional<Outcome> outcome;
    Error failed = RunGuarded("monitor-auth", [&] {
      outcome = launcher_.HandleDecoded(header, data->data, app, data->client);
    });
    // Done before the outcome is looked at, so that it holds for each return below.
    WipeString(data->data.Password);
    if (failed || !outcome) {
      send(w, data->id, PlainText(header, http::status::internal_server_error, "internal error\n"));
      return finished();
    }
    if (Reply* reply = std::get_if<Reply>(&*outcome)) {
      // A delayed reply stays in requests_ until its timer fires, so it still counts toward
      // kMaxRequests and Shutdown waits for it.
      if (reply->delay <= std::chrono::microseconds::zero()) {
        send(w, data->id, reply->response);
        return finished();
      }
      // The failure delay holds here, on a timer: no thread waits it out, and no worker
      // learns the outcome sooner.
      timers_.After(reply->delay, [this, w, id = data->id, res = std::move(reply->response)] {
        send(w, id, res);
        finished();
      });
      return;
    }
    // Session starts have their own pool and queue, so they take no authentication threads. A
    // request can thus wait twice, up to options_.wait each time.
    if (FollowUp* next = std::get_if<FollowUp>(&*outcome)) {
      auto follow = std::make_shared<Job>();
      follow->worker = w;
      follow->id = data->id;
      follow->run = [this, w, header, id = data->id, next = std::move(*next)] {
        std::optional<Response> res;
        Error failed = RunGuarded("monitor-start", [&] { res = next(handlersStop_.get_token()); });
        if (failed || !res) {
          res = PlainText(header, http::status::internal_server_error, "internal error\n");
        }
        send(w, id, *res);
        finished();
      };
      return enqueue(followUps_, followUpQueue_, follow);
    }
    send(w, data->id, PlainText(header, http::status::internal_server_error, "internal error\n"));
    finished();
  };
  enqueue(handlers_, handlerQueue_, job);
}

void WorkerSupervisor::send(const std::shared_ptr<Worker>& w, uint32_t id, const Response& res) {
  {
    // The id is freed before the answer leaves: the worker may reuse it on receipt, and onMessage
    // would refuse an id still open.
    std::lock_guard lock(mutex_);
    w->open.erase(id);
  }
  SessionAnswer ans{.id = id, .status = static_cast<uint16_t>(res.result_int())};
  for (const auto& field : res.base()) {
    ans.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  ans.body = res.body();
  std::expected<std::string, Error> text = EncodeMessage(MonitorMessage(ans));
  if (!text) {
    logger::Get().Error().Err(text.error()).Msg("network worker: answer not sent");
    return;
  }
  // A worker that has gone takes no answer: its client's connection went with it.
  (void)SendDatagram(w->channel.Get(), *text, kSendDeadline);
}

void WorkerSupervisor::enqueue(HandlerPool& pool, std::deque<std::shared_ptr<Job>>& queue,
                               const std::shared_ptr<Job>& job) {
  {
    std::lock_guard lock(mutex_);
    // A new job goes straight to a thread only when none is waiting, which keeps the order of
    // arrival. The lock is held through push_back, so a dispatch running meanwhile finds the job
    // afterwards.
    if (queue.empty()) {
      std::function<void()> run = job->run;
      if (pool.TryRun(run)) return;
    }
    queue.push_back(job);
  }
  // The timer is not cancelled when the job starts; it finds the job gone from the queue and does
  // nothing. Whoever removes the job under mutex_ answers it.
  timers_.After(options_.wait, [this, &queue, job] {
    {
      std::lock_guard lock(mutex_);
      auto it = std::find(queue.begin(), queue.end(), job);
      if (it == queue.end()) return;  // started
      queue.erase(it);
    }
    // The job's real header is inside run, out of reach here, so a bare HTTP/1.1 one serves.
    RequestHeader header;
    header.version(11);
    send(job->worker, job->id, busy(header));
    finished();
  });
}

void WorkerSupervisor::dispatch(HandlerPool& pool, std::deque<std::shared_ptr<Job>>& queue) {
  std::lock_guard lock(mutex_);
  // A job leaves the queue only once the pool has taken it; at the first refusal the rest keep
  // their places.
  while (!queue.empty()) {
    std::function<void()> run = queue.front()->run;
    if (!pool.TryRun(run)) return;
    queue.pop_front();
  }
}

// Call once per counted request: requests_ is unsigned and would wrap below zero. The notify wakes
// a waiting Shutdown.
void WorkerSupervisor::finished() {
  {
    std::lock_guard lock(mutex_);
    --requests_;
  }
  cv_.notify_all();
}

}  // namespace plimo::server
