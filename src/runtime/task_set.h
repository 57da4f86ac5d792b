#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace plimo {

/// Background tasks that end with their owner: on destruction every task is asked to stop
/// and joined. Finished tasks are joined when the next one starts. Any thread may call Go.
class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void Go(std::function<void(std::stop_token)> task);
  /// Asks every task to stop and waits until each has returned; later Go calls start anew.
  /// Never called from one of the tasks.
  void StopAll();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;  // guarded by mutex_
};

}  // namespace plimo
