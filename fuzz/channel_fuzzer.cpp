// Feeds arbitrary bytes to both ends' channel decoders and checks what they promise: a message
// only from a datagram that is exactly its encoding, and a request only with fields the body
// decoder could have given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/text.h"
#include "server/body.h"
#include "server/channel.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::expected<plimo::server::WorkerMessage, plimo::Error> fromWorker =
      plimo::server::DecodeWorkerMessage(input);
  if (fromWorker) {
    if (const auto* req = std::get_if<plimo::server::SessionRequest>(&*fromWorker)) {
      check(!plimo::server::CheckRequestFields(req->data));
      check(!plimo::HasControlByte(req->data.Username) && !plimo::HasControlByte(req->client));
      check(req->client.size() <= plimo::server::kMaxClientAddress);
    }
    std::expected<std::string, plimo::Error> again = plimo::server::EncodeMessage(*fromWorker);
    check(again.has_value() && *again == input);
  } else {
    check(fromWorker.error().Text().starts_with("channel message: "));
  }

  std::expected<plimo::server::MonitorMessage, plimo::Error> fromMonitor =
      plimo::server::DecodeMonitorMessage(input);
  if (fromMonitor) {
    if (const auto* ans = std::get_if<plimo::server::SessionAnswer>(&*fromMonitor)) {
      check(ans->status >= 100 && ans->status <= 599);
      for (const auto& [name, value] : ans->headers) {
        check(!name.empty() &&
              value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
      }
    }
    std::expected<std::string, plimo::Error> again = plimo::server::EncodeMessage(*fromMonitor);
    check(again.has_value() && *again == input);
  } else {
    check(fromMonitor.error().Text().starts_with("channel message: "));
  }
  // One datagram is never both ends' message.
  check(!fromWorker || !fromMonitor);
  return 0;
}
