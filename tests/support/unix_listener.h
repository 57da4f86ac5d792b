#pragma once

#include <string>

#include "runtime/unique_fd.h"

namespace plimo::testing {

/// A server of this process that listens on the Unix socket file `path` and takes no
/// connection; invalid when it cannot listen there.
UniqueFd ListenOnFile(const std::string& path);

/// The same on the abstract socket `name` (without the leading NUL).
UniqueFd ListenOnAbstract(const std::string& name);

}  // namespace plimo::testing
