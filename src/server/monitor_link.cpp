#include "server/monitor_link.h"

#include <poll.h>

#include <chrono>

#include "logger/logger.h"
#include "runtime/secret.h"
#include "server/launcher_server.h"
#include "server/routes.h"

namespace plimo::server {
namespace {

using namespace std::chrono_literals;

// The monitor reads the channel all the time; a monitor this slow is stuck.
constexpr std::chrono::milliseconds kSendDeadline = 5s;

Response fromAnswer(const RequestHeader& req, SessionAnswer& ans) {
  Response res(static_cast<http::status>(ans.status), req.version());
  for (auto& [name, value] : ans.headers) res.set(name, value);
  res.body() = std::move(ans.body);
  return res;
}

}  // namespace

// A request sent to the monitor: its answer may come before the server asks for it.
struct MonitorLink::Waiting {
  RequestHeader header;
  std::mutex mutex;
  std::optional<std::optional<Reply>> came;  // guarded by mutex; the answer, once it came
  Answer answer;                             // guarded by mutex; once the server asked
};

MonitorLink::MonitorLink(UniqueFd channel) : channel_(std::move(channel)) {}

MonitorLink::~MonitorLink() { closeAll(); }

std::optional<Response> MonitorLink::Admit(const RequestHeader& req) {
  if (!HasRoute(req)) return std::nullopt;
  return AdmitRequest(req, connStatus_.load());
}

Outcome MonitorLink::Route(const RequestHeader& req, BodyReader& body) {
  if (!HasRoute(req)) return NotFound(req);
  std::expected<models::AuthData, Response> data = DecodeRequestBody(req, body);
  if (!data) return std::move(data.error());
  WipeOnExit wipeData(data->Password);

  auto waiting = std::make_shared<Waiting>();
  waiting->header = req;
  uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || waiting_.size() >= kMaxWaiting) {
      return PlainText(req, http::status::service_unavailable,
                       "503 service unavailable: every handler is busy\n");
    }
    id = ++nextId_;
    waiting_[id] = waiting;
  }
  SessionRequest msg{
      .id = id,
      .route = TargetPath(req.target()) == "/app" ? SessionRoute::App : SessionRoute::Auth,
      .client = body.ClientAddress(),
      .data = std::move(*data)};
  WipeOnExit wipeMsg(msg.data.Password);
  std::expected<std::string, Error> text = EncodeMessage(WorkerMessage(msg));
  Error err = text ? SendDatagram(channel_.Get(), *text, kSendDeadline) : text.error();
  if (text) WipeString(*text);
  if (err) {
    logger::Get().Error().Err(err).Msg("request not sent to the monitor");
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
    return Reply(PlainText(req, http::status::service_unavailable,
                           "503 service unavailable: every handler is busy\n"));
  }
  return Deferred([waiting](Answer answer) {
    std::unique_lock lock(waiting->mutex);
    if (waiting->came) {
      std::optional<Reply> reply = std::move(*waiting->came);
      lock.unlock();
      return answer(std::move(reply));
    }
    waiting->answer = std::move(answer);
  });
}

void MonitorLink::answered(uint32_t id, std::optional<Reply> reply) {
  std::shared_ptr<Waiting> w;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    w = std::move(it->second);
    waiting_.erase(it);
  }
  std::unique_lock lock(w->mutex);
  if (!w->answer) {
    w->came = std::move(reply);
    return;
  }
  Answer answer = std::move(w->answer);
  lock.unlock();
  answer(std::move(reply));
}

void MonitorLink::closeAll() {
  std::map<uint32_t, std::shared_ptr<Waiting>> left;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    left.swap(waiting_);
  }
  for (auto& [id, w] : left) {
    std::unique_lock lock(w->mutex);
    if (!w->answer) {
      w->came = std::optional<Reply>();
      continue;
    }
    Answer answer = std::move(w->answer);
    lock.unlock();
    answer(std::nullopt);
  }
}

Error MonitorLink::ReceiveFirstStatus(std::chrono::milliseconds deadline) {
  pollfd p{.fd = channel_.Get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) {
    return New("channel: no connection status from the monitor");
  }
  std::string buf;
  std::expected<bool, Error> got = ReceiveDatagram(channel_.Get(), buf);
  if (!got) return got.error();
  if (!*got) return New("channel: no connection status from the monitor");
  std::expected<MonitorMessage, Error> msg = DecodeMonitorMessage(buf);
  if (!msg) return msg.error();
  const auto* update = std::get_if<ConnStatusUpdate>(&*msg);
  if (update == nullptr) return New("channel: the monitor's first message is no status");
  connStatus_.store(update->status);
  return {};
}

Error MonitorLink::SendReady() {
  std::expected<std::string, Error> text = EncodeMessage(WorkerMessage(WorkerReady{}));
  if (!text) return text.error();
  return SendDatagram(channel_.Get(), *text, kSendDeadline);
}

Error MonitorLink::Run() {
  std::string buf;
  Error why;
  while (!why) {
    pollfd p{.fd = channel_.Get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      why = SysError("poll channel", errno);
      break;
    }
    std::expected<bool, Error> got = ReceiveDatagram(channel_.Get(), buf);
    if (!got) {
      why = got.error();
      break;
    }
    if (!*got) continue;
    std::expected<MonitorMessage, Error> msg = DecodeMonitorMessage(buf);
    if (!msg) {
      why = msg.error();
      break;
    }
    if (const auto* update = std::get_if<ConnStatusUpdate>(&*msg)) {
      connStatus_.store(update->status);
      continue;
    }
    auto& ans = std::get<SessionAnswer>(*msg);
    std::shared_ptr<Waiting> w;
    {
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(ans.id);
      if (it != waiting_.end()) w = it->second;
    }
    // An answer to none: the monitor lost count, or this is a late one; nothing to write it to.
    if (!w) continue;
    answered(ans.id, Reply(fromAnswer(w->header, ans)));
  }
  closeAll();
  return why;
}

}  // namespace plimo::server
