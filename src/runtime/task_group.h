#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/error.h"

namespace plimo {

/// A stop source that also stops when its parent token stops: a derived context.
class LinkedStopSource {
 public:
  explicit LinkedStopSource(std::stop_token parent);
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  void RequestStop() { source_.request_stop(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> link_;
};

/// Runs tasks on threads of their own and keeps the first non-empty error.
/// The group's token stops when the parent stops, when a task fails, or when Wait returns.
/// Go, RunHere and Wait are called from the owning thread only.
class TaskGroup {
 public:
  using Task = std::function<Error(std::stop_token)>;

  explicit TaskGroup(std::stop_token parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts a task with the group's token. Anything it throws is reported once and becomes its
  /// error (RunGuarded).
  void Go(Task task);
  /// The same on a thread named `name` (see SetThreadName).
  void Go(std::string_view name, Task task);

  /// Runs a task on the calling thread as one of the group's, and returns when it ends: a task
  /// that only waits and then acts needs no thread of its own.
  void RunHere(const Task& task);

  /// A task that only waits for the group's stop and then acts briefly, without blocking: it
  /// runs on the thread that stops the group (at once, when the group has stopped already),
  /// with no thread of its own.
  void OnStop(Task task);

  /// Reports the end of a task started with Start, with its error; any thread may call it.
  using Done = std::function<void(Error)>;
  /// A task that needs no thread of its own while it runs: `start` sets it going and returns;
  /// the task has ended once `done` has been called (only its first call counts).
  void Start(const std::function<void(std::stop_token, Done)>& start);

  /// Joins every task and waits for those of Start and OnStop; returns the first error or
  /// none.
  [[nodiscard]] Error Wait();

  std::stop_token Token() const { return context_.Token(); }

 private:
  void run(const Task& task);
  void fail(Error err);

  LinkedStopSource context_;
  std::mutex mutex_;
  std::condition_variable ended_;  // a task of Start ended
  Error first_;                    // guarded by mutex_
  size_t started_ = 0;             // guarded by mutex_; tasks of Start not ended yet
  std::vector<std::jthread> threads_;
  std::list<std::stop_callback<std::function<void()>>> onStop_;
};

/// Blocks until `stop` is requested: the one wait for a context's end that has nothing else
/// to wait for. Returns at once when it already is.
void WaitForStop(std::stop_token stop);

/// Blocks for `pause`, or until `stop` is requested when that comes first. True when the
/// whole pause passed.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds pause);

}  // namespace plimo
