#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/models/auth.h"
#include "runtime/error.h"

namespace plimo::server {

// The messages between the root monitor and the network worker, one per SOCK_SEQPACKET
// datagram. Every datagram begins with the format's version and the message's type; every
// field has a fixed size or a bounded length, and a message is refused whole when a field
// breaks its bound, a byte is left over or the datagram ends early. Integers are little-endian;
// a string is its 32-bit length and its bytes; a list is its 16-bit count and its items.

inline constexpr uint8_t kChannelVersion = 1;
/// The largest datagram either end sends or reads.
inline constexpr std::size_t kMaxChannelMessage = 64 << 10;

/// Field bounds, in bytes or items; those of a request body are in body.h.
inline constexpr std::size_t kMaxClientAddress = 64;
inline constexpr std::size_t kMaxAnswerHeaders = 4;
inline constexpr std::size_t kMaxHeaderName = 64;
inline constexpr std::size_t kMaxHeaderValue = 256;
inline constexpr std::size_t kMaxAnswerBody = 32 << 10;

/// Where a decoded request goes: POST /auth or POST /app.
enum class SessionRoute : uint8_t { Auth = 1, App = 2 };

/// Worker to monitor: the worker accepts connections on the listening socket it was given.
struct WorkerReady {
  friend bool operator==(const WorkerReady&, const WorkerReady&) = default;
};

/// Worker to monitor: one decoded session request, with the address of the client that sent
/// it. `id` is the worker's, unique among its requests waiting for an answer.
struct SessionRequest {
  uint32_t id = 0;
  SessionRoute route = SessionRoute::Auth;
  std::string client;
  models::AuthData data;

  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};

/// Monitor to worker: the connection status of the current session (models::Status as a
/// number, -1 for none), sent when the worker is ready and on every change, so that the worker
/// answers 409 itself while a user is connected.
struct ConnStatusUpdate {
  int32_t status = -1;

  friend bool operator==(const ConnStatusUpdate&, const ConnStatusUpdate&) = default;
};

/// Monitor to worker: the answer to the request `id`.
struct SessionAnswer {
  uint32_t id = 0;
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;

  friend bool operator==(const SessionAnswer&, const SessionAnswer&) = default;
};

using WorkerMessage = std::variant<WorkerReady, SessionRequest>;
using MonitorMessage = std::variant<ConnStatusUpdate, SessionAnswer>;

/// One datagram holding `msg`, or the error naming the field that breaks its bound. The text
/// of a request holds its password: the caller wipes it once it is sent.
[[nodiscard]] std::expected<std::string, Error> EncodeMessage(const WorkerMessage& msg);
[[nodiscard]] std::expected<std::string, Error> EncodeMessage(const MonitorMessage& msg);

/// The message of one datagram from the worker: only the types a worker may send, every field
/// checked as above and a request's body through CheckRequestFields (body.h), so that it holds
/// only what unmarshalJSON can give. The error names what is
/// wrong ("channel message: ..."). A decoded request's password is the caller's to wipe.
[[nodiscard]] std::expected<WorkerMessage, Error> DecodeWorkerMessage(std::string_view datagram);

/// The message of one datagram from the monitor: only the types a monitor sends, with a status
/// within 100..599, header names of token characters and values without line ends or NUL.
[[nodiscard]] std::expected<MonitorMessage, Error> DecodeMonitorMessage(std::string_view datagram);

/// Sends one datagram on the SOCK_SEQPACKET socket `fd`, waiting at most `deadline` for room.
[[nodiscard]] Error SendDatagram(int fd, std::string_view datagram,
                                 std::chrono::milliseconds deadline);

/// Reads the next datagram from `fd` into `buffer` (which it resizes), without waiting: none
/// when nothing is there (EAGAIN). The end of the peer is ErrChannelClosed; a datagram longer
/// than kMaxChannelMessage is an error, and is consumed.
[[nodiscard]] std::expected<bool, Error> ReceiveDatagram(int fd, std::string& buffer);

/// The peer end of the channel has closed.
inline const Error ErrChannelClosed = Sentinel("channel closed");

}  // namespace plimo::server
