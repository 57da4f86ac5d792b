#pragma once

#include <string_view>

namespace plimo {

/// Names the calling thread as `top -H` and /proc/<pid>/task/<tid>/comm show it; the kernel
/// keeps at most 15 bytes, so a longer name is cut. Call it first thing in the thread.
void SetThreadName(std::string_view name);

}  // namespace plimo
