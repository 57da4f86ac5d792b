// Feeds arbitrary bytes to the request-body decoder and to the error-body writer, and checks
// what they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "domain/models/auth.h"
#include "runtime/text.h"
#include "server/body.h"
#include "server/gatewayerrors/launcher_error.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// An error body is always JSON, keeps < > & out of sight, and gives back a valid UTF-8 message.
void checkErrorBody(const plimo::gatewayerrors::LauncherError& e, bool messageIsUtf8) {
  const std::string body = plimo::gatewayerrors::LauncherErrorBody(e);
  check(body.ends_with("}\n"));
  check(body.find_first_of("<>&") == std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  check(j.is_object() && j.size() == 2 && j["code"] == e.Code);
  if (messageIsUtf8) check(j["message"] == e.Message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::expected<plimo::models::AuthData, plimo::Error> got = plimo::server::unmarshalJSON(input);
  if (got) {
    check(!got->Username.empty() && !got->Password.empty());
    check(!got->Desktop.empty() && got->Width != 0 && got->Height != 0 && got->Depth != 0);
    check(!plimo::models::WithoutPassword(*got).contains("password"));
    // What reaches C strings holds no byte that would cut it short.
    check(!plimo::HasControlByte(got->Username) && !plimo::HasControlByte(got->Desktop));
    check(got->Password.find('\0') == std::string::npos);
    check(got->App.find('\0') == std::string::npos);
  } else {
    check(!got.error().Text().empty());
    // Decoding errors only quote text the JSON reader accepted, so they are valid UTF-8.
    checkErrorBody(plimo::gatewayerrors::GenericLauncherError(got.error()), true);
  }

  (void)plimo::models::parseBoolOrInt(input);
  checkErrorBody({901, std::string(input)}, false);
  return 0;
}
