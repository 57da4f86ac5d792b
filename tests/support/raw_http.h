#pragma once

#include <chrono>
#include <string>

namespace plimo::testing {

/// What one request over a raw connection got back.
struct RawAnswer {
  bool connected = false;  // the TCP connection was made
  bool sent = false;       // the whole request went out
  bool timedOut = false;   // the limit passed before the reading was done
  int status = 0;          // from the status line once the head is whole; 0: none
  std::string bytes;       // everything read
  std::string body;        // what followed the head
  std::chrono::duration<double, std::milli> elapsed{};  // from the connect to the last byte
};

/// Where a raw exchange stops reading.
enum class RawRead {
  Answer,      // at the end of an answer of known length, else when the server closes
  UntilClose,  // only when the server closes: shows anything sent after an answer
};

/// Sends `request` as it is on a new connection to 127.0.0.1:port, for what curl will not send
/// or where its start would be measured, and reads what comes back within `limit`. A server
/// that answers before it has read all (a body over its limit) ends the sending; its answer is
/// still read. The connection comes from the local IPv4 address `from` when one is given.
RawAnswer RawExchange(int port, const std::string& request, std::chrono::milliseconds limit,
                      RawRead until = RawRead::Answer, const std::string& from = {});

/// A POST of a JSON body that asks the server to close the connection after its answer.
std::string PostRequest(const std::string& target, const std::string& body);

}  // namespace plimo::testing
