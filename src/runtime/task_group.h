#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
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
/// Go and Wait are called from the owning thread only.
class TaskGroup {
 public:
  using Task = std::function<Error(std::stop_token)>;

  explicit TaskGroup(std::stop_token parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Starts a task with the group's token. Anything it throws becomes its error.
  void Go(Task task);

  /// Joins every task; returns the first error or none.
  Error Wait();

  std::stop_token Token() const { return context_.Token(); }

 private:
  void fail(Error err);

  LinkedStopSource context_;
  std::mutex mutex_;
  Error first_;  // guarded by mutex_
  std::vector<std::jthread> threads_;
};

}  // namespace plimo
