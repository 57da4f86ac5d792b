// Feeds arbitrary bytes to the driver choice from lspci's listing and checks that it names one
// of the three drivers, ignores letter case, and that a listing which names an NVIDIA or AMD
// device keeps its driver whatever else the listing holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/xorgconfig/common.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plimo::xorgconfig;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string_view driver = gpuDriverFromListing(input);
  check(driver == kDriverNvidia || driver == kDriverAmd || driver == kDriverDummy);
  check(gpuDriverFromListing(upper(input)) == driver);

  const std::string nvidia = "01:00.0 VGA compatible controller: NVIDIA Corporation GA102\n";
  const std::string amd = "00:00.0 Host bridge: Advanced Micro Devices, Inc. [AMD] Root\n";
  check(gpuDriverFromListing(std::string(input) + "\n" + nvidia) == kDriverNvidia);
  check(gpuDriverFromListing(nvidia + std::string(input)) == kDriverNvidia);
  if (driver != kDriverNvidia) {
    check(gpuDriverFromListing(std::string(input) + "\n" + amd) == kDriverAmd);
  }
  if (driver == kDriverDummy) check(input.find("nvidia") == std::string_view::npos);
  return 0;
}
