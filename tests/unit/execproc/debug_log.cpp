#include "logger/logger.h"

namespace {

// Debug records are part of what this program's tests check: on for all of them.
[[maybe_unused]] const plimo::logger::Logger& kLog = plimo::logger::Get(true);

}  // namespace
