#include "sentry/sentry.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "runtime/io.h"
#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"
#include "sentry/curl_library.h"
#include "sentry/dsn.h"
#include "sentry/event.h"
#include "sentry/rate_limit.h"

namespace plimo::sentry {
namespace {

constexpr size_t kQueueCapacity = 100;
constexpr long kConnectTimeoutMs = 5000;
constexpr long kTransferTimeoutMs = 10000;
// How long Close waits for the sender to notice it should stop. Only a host-name lookup in
// progress can outlast it; the sender is then left to end with the process.
constexpr auto kCloseBound = std::chrono::seconds(1);
constexpr auto kDefaultRetryAfter = std::chrono::seconds(60);

std::string clientName() { return std::string(kSdkName) + "/" + std::string(kSdkVersion); }

/// Blocks every signal on the calling thread until destroyed; threads started meanwhile
/// inherit the full mask.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

struct Pending {
  std::string eventId;
  std::string payload;
};

/// One configured client. A disabled client (no DSN) drops every event. An enabled one owns a
/// bounded queue and the curl handles its sender thread uses; the sender holds a reference,
/// so a sender left behind by Close never outlives its client.
class Client {
 public:
  Client(const Options& options, std::optional<Dsn> dsn)
      : options_(options), dsn_(std::move(dsn)), host_(HostInfo::Detect()) {}

  ~Client() {
    if (easy_) curl_->easyCleanup(easy_);
    if (multi_) curl_->multiCleanup(multi_);
    if (headers_) curl_->slistFreeAll(headers_);
  }

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Enabled() const { return dsn_.has_value(); }

  /// Prepares the curl handles of an enabled client, with the library's functions in `curl`.
  Error SetUpTransport(const CurlLibrary& curl);

  /// Builds an event of `level`, lets `fill` add its body, and queues it.
  template <typename Fill>
  void Capture(std::string_view level, Fill fill);

  bool Flush(std::chrono::milliseconds timeout);

  /// Asks the sender to stop: drops the queue and cuts a send in flight short.
  void Stop();

  /// Waits up to `bound` for the sender to return from Run.
  bool WaitFinished(std::chrono::milliseconds bound);

  /// The sender thread's body.
  void Run();

  template <typename... Args>
  void diag(fmt::format_string<Args...> format, Args&&... args) const {
    if (!options_.debug) return;
    std::string line = "[sentry] " + fmt::format(format, std::forward<Args>(args)...) + "\n";
    WriteAll(STDERR_FILENO, line, "stderr");
  }

 private:
  void send(const Pending& event);
  void noteRateLimit(const Pending& event, long status);

  const Options options_;
  const std::optional<Dsn> dsn_;
  const HostInfo host_;

  const CurlLibrary* curl_ = nullptr;  // set with the handles below
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char curlError_[CURL_ERROR_SIZE] = {};
  std::chrono::steady_clock::time_point pausedUntil_;  // sender thread only

  std::atomic<bool> abort_{false};
  std::mutex mutex_;
  std::condition_variable work_;  // the sender waits here for events or Stop
  std::condition_variable idle_;  // Flush and WaitFinished wait here
  std::deque<Pending> queue_;     // guarded by mutex_, like the three flags below
  bool sending_ = false;
  bool stopping_ = false;
  bool finished_ = false;
};

Error Client::SetUpTransport(const CurlLibrary& curl) {
  curl_ = &curl;
  multi_ = curl_->multiInit();
  easy_ = curl_->easyInit();
  if (!multi_ || !easy_) return New("sentry: cannot create the http client");

  const std::string name = clientName();
  for (const std::string& header :
       {std::string("Content-Type: application/x-sentry-envelope"),
        "X-Sentry-Auth: " + dsn_->AuthHeader(name),
        // Without this curl holds bodies over 1 KiB back for a second awaiting "100 Continue".
        std::string("Expect:")}) {
    curl_slist* grown = curl_->slistAppend(headers_, header.c_str());
    if (!grown) return New("sentry: cannot create the http client");
    headers_ = grown;
  }

  const std::string url = dsn_->EnvelopeUrl();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_->easySetopt(easy_, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_USERAGENT, name.c_str());
  set(CURLOPT_POST, 1L);
  // Signals belong to the daemon's signal thread, not to curl's timeouts.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, kTransferTimeoutMs);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_ERRORBUFFER, curlError_);
  set(
      CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) -> size_t {
        return size * count;  // the answer's body tells us nothing
      });
  if (rc != CURLE_OK) return Errorf("sentry: http client set-up: {}", curl_->easyStrerror(rc));
  return {};
}

template <typename Fill>
void Client::Capture(std::string_view level, Fill fill) {
  if (!Enabled()) {
    diag("client disabled, {} event dropped", level);
    return;
  }
  std::expected<std::string, Error> id = NewEventId();
  if (!id) {
    diag("{} event dropped: {}", level, id.error().Text());
    return;
  }
  nlohmann::json event = BaseEvent(*id, level, host_, options_.release, options_.environment);
  fill(event);
  Pending pending{*id, Dump(event)};

  std::string_view outcome = "queued";
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      outcome = "dropped: client closed";
    } else if (queue_.size() >= kQueueCapacity) {
      outcome = "dropped: queue full";
    } else {
      queue_.push_back(std::move(pending));
    }
  }
  work_.notify_one();
  diag("{} event {} {}", level, *id, outcome);
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  if (!Enabled()) return true;
  std::unique_lock lock(mutex_);
  bool done = idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
  size_t left = queue_.size() + (sending_ ? 1 : 0);
  lock.unlock();
  if (!done) diag("flush timed out with {} event(s) not sent", left);
  return done;
}

void Client::Stop() {
  if (!Enabled()) return;
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  abort_ = true;
  curl_->multiWakeup(multi_);
  work_.notify_all();
  idle_.notify_all();
  if (dropped > 0) diag("closing: {} queued event(s) dropped", dropped);
}

bool Client::WaitFinished(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, bound, [&] { return finished_; });
}

void Client::Run() {
  SetThreadName("sentry");
  // The thread was started with every signal blocked; keep it that way whatever happens.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  for (;;) {
    Pending event;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      event = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
    }
    try {
      send(event);
    } catch (const std::exception& e) {
      diag("event {} not sent: {}", event.eventId, e.what());
    }
    {
      std::lock_guard lock(mutex_);
      sending_ = false;
    }
    idle_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    sending_ = false;
    finished_ = true;
  }
  idle_.notify_all();
}

void Client::send(const Pending& event) {
  auto now = std::chrono::steady_clock::now();
  if (now < pausedUntil_) {
    auto left = std::chrono::ceil<std::chrono::seconds>(pausedUntil_ - now);
    diag("event {} dropped: rate limited for {} s more", event.eventId, left.count());
    return;
  }

  std::string body =
      Envelope(event.eventId, dsn_->Public(), event.payload, std::chrono::system_clock::now());
  curl_->easySetopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_->easySetopt(easy_, CURLOPT_POSTFIELDS, body.data());
  curlError_[0] = '\0';

  CURLMcode mc = curl_->multiAddHandle(multi_, easy_);
  if (mc != CURLM_OK) {
    diag("event {} not sent: {}", event.eventId, curl_->multiStrerror(mc));
    return;
  }
  // The multi interface lets Stop wake a transfer up at once instead of waiting for its
  // timeouts.
  std::optional<CURLcode> result;
  bool aborted = false;
  while (!result && mc == CURLM_OK) {
    int running = 0;
    mc = curl_->multiPerform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_->multiInfoRead(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result || mc != CURLM_OK) break;
    if (abort_) {
      aborted = true;
      break;
    }
    // Wakes for the transfer, for curl's own timers (its time limits among them) and for
    // Stop's curl_multi_wakeup; nothing else needs a tick.
    mc = curl_->multiPoll(multi_, nullptr, 0, kTransferTimeoutMs, nullptr);
  }

  long status = 0;
  if (result == CURLE_OK) {
    curl_->easyGetinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    noteRateLimit(event, status);
  }
  curl_->multiRemoveHandle(multi_, easy_);

  if (aborted) {
    diag("event {} not sent: client closed", event.eventId);
  } else if (mc != CURLM_OK) {
    diag("event {} not sent: {}", event.eventId, curl_->multiStrerror(mc));
  } else if (*result != CURLE_OK) {
    diag("event {} not sent: {}", event.eventId,
         curlError_[0] ? curlError_ : curl_->easyStrerror(*result));
  } else if (status >= 200 && status < 300) {
    diag("event {} sent: HTTP {}", event.eventId, status);
  } else {
    diag("event {} rejected: HTTP {}", event.eventId, status);
  }
}

void Client::noteRateLimit(const Pending& event, long status) {
  std::optional<std::chrono::seconds> wait;
  curl_header* header = nullptr;
  if (curl_->easyHeader(easy_, "X-Sentry-Rate-Limits", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    wait = EventRateLimit(header->value);
  } else if (status == 429) {
    wait = kDefaultRetryAfter;
    if (curl_->easyHeader(easy_, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      wait = RetryAfter(header->value).value_or(kDefaultRetryAfter);
    }
  }
  if (!wait) return;
  pausedUntil_ = std::chrono::steady_clock::now() + *wait;
  diag("event {}: server asks to pause sending for {} s", event.eventId, wait->count());
}

/// The process-wide client and its sender thread. Never destroyed: the client is closed by
/// an exit handler registered after curl's own set-up, so it runs before TLS is torn down.
struct Hub {
  std::mutex mutex;
  std::shared_ptr<Client> client;  // guarded by mutex
  std::thread sender;              // guarded by mutex
};

Hub& hub() {
  static Hub* instance = new Hub;
  return *instance;
}

std::shared_ptr<Client> current() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  return h.client;
}

// Loads the library and sets it up once: the table, or why it cannot be used.
std::expected<const CurlLibrary*, Error> globalInit() {
  static std::once_flag once;
  static std::expected<const CurlLibrary*, Error> loaded = std::unexpected(Error());
  static pid_t owner = 0;
  std::call_once(once, [] {
    loaded = LoadCurl();
    if (!loaded) return;
    if (CURLcode code = (*loaded)->globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      loaded =
          std::unexpected(Errorf("sentry: curl_global_init: {}", (*loaded)->easyStrerror(code)));
      return;
    }
    owner = ::getpid();
    // A forked child that calls exit() has no sender to stop and must not touch the locks
    // it inherited. glibc's list of exit handlers grows as needed, so this cannot fail.
    (void)std::atexit([] {
      if (::getpid() == owner) Close();
    });
  });
  return loaded;
}

}  // namespace

Error Init(const Options& options) {
  Close();

  std::optional<Dsn> dsn;
  if (!options.dsn.empty()) {
    std::expected<Dsn, Error> parsed = ParseDsn(options.dsn);
    if (!parsed) return parsed.error();
    dsn = std::move(*parsed);
  }

  auto client = std::make_shared<Client>(options, dsn);
  std::thread sender;
  if (client->Enabled()) {
    std::expected<const CurlLibrary*, Error> curl = globalInit();
    if (!curl) return curl.error();
    if (Error err = client->SetUpTransport(**curl)) return err;
    try {
      SignalBlock block;
      sender = std::thread(
          [client] { static_cast<void>(RunGuarded("sentry", [&] { client->Run(); })); });
    } catch (const std::system_error& e) {
      return Errorf("sentry: start the sender thread: {}", e.what());
    }
    client->diag("client ready, sending to {}", dsn->EnvelopeUrl());
  } else {
    client->diag("empty dsn: client disabled, nothing will be reported");
  }

  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.client = std::move(client);
  h.sender = std::move(sender);
  return {};
}

void CaptureException(const Error& err) {
  std::shared_ptr<Client> client = current();
  if (!client) return;
  if (!err) {
    client->diag("no error to report, event dropped");
    return;
  }
  client->Capture("error", [&](nlohmann::json& event) { event["exception"] = ExceptionOf(err); });
}

void CaptureMessage(std::string_view message) {
  std::shared_ptr<Client> client = current();
  if (!client) return;
  client->Capture("info", [&](nlohmann::json& event) { event["message"] = message; });
}

bool Flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Client> client = current();
  return client ? client->Flush(timeout) : true;
}

void Close() {
  std::shared_ptr<Client> client;
  std::thread sender;
  {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    client = std::move(h.client);
    sender = std::move(h.sender);
  }
  if (!client) return;
  client->Stop();
  if (!sender.joinable()) return;
  if (client->WaitFinished(kCloseBound)) {
    sender.join();
  } else {
    client->diag("sender still busy after {} ms; leaving it to end with the process",
                 std::chrono::milliseconds(kCloseBound).count());
    sender.detach();
  }
}

}  // namespace plimo::sentry
