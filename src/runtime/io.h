#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace plimo {

/// Writes all of `data` to `fd`, again after a signal or a short write. A failure is
/// "write <what>: <reason>".
Error WriteAll(int fd, std::string_view data, std::string_view what);

/// Reads from `fd` until its end, again after a signal or a short read. More than `limit`
/// bytes is "read <what>: more than <limit> bytes"; a failure is "read <what>: <reason>".
std::expected<std::string, Error> ReadAll(int fd, size_t limit, std::string_view what);

/// Whether something is at `path`, following links: only ENOENT means no; any other failure
/// (a loop, a file in place of a folder, no permission) is "stat <path>: <reason>".
std::expected<bool, Error> PathExists(const std::string& path);

/// PathExists for the directory entry itself: a link counts, dangling or not
/// ("lstat <path>: <reason>").
std::expected<bool, Error> EntryExists(const std::string& path);

}  // namespace plimo
