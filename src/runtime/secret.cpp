#include "runtime/secret.h"

#include <string.h>

namespace plimo {

void WipeString(std::string& s) {
  // Growing to the capacity makes the whole buffer ours to write, short-string storage included.
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace plimo
