#include "runtime/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace plimo {

void SetThreadName(std::string_view name) {
  std::array<char, 16> buf{};
  const size_t n = std::min(name.size(), buf.size() - 1);
  name.copy(buf.data(), n);
  // Naming is for people reading `top`; a failure changes nothing else.
  ::pthread_setname_np(::pthread_self(), buf.data());
}

}  // namespace plimo
