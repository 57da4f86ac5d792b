#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace plimo::testing {

/// Copies the sleeper fixture into `dir` as `name`, so that its processes carry that kernel
/// name; readable and executable by everyone.
std::filesystem::path CopySleeper(const std::filesystem::path& dir, const std::string& name);

/// Polls `pred` until it holds; false when `timeout` passes first.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// The kernel short name of a process; empty when it is gone.
std::string ProcName(pid_t pid);

/// The state letter of a process ('Z' for a zombie); 0 when it is gone.
char ProcState(pid_t pid);

/// The parent of a process; 0 when it is gone.
pid_t ParentOf(pid_t pid);

/// Whether the process ignores SIGTERM.
bool IgnoresTerm(pid_t pid);

}  // namespace plimo::testing
