#include "runtime/task_group.h"

#include <condition_variable>

#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo {

LinkedStopSource::LinkedStopSource(std::stop_token parent)
    : link_(std::move(parent), [this] { source_.request_stop(); }) {}

TaskGroup::TaskGroup(std::stop_token parent) : context_(std::move(parent)) {}

TaskGroup::~TaskGroup() { static_cast<void>(Wait()); }

void TaskGroup::Go(Task task) {
  threads_.emplace_back([this, task = std::move(task)] { run(task); });
}

void TaskGroup::Go(std::string_view name, Task task) {
  threads_.emplace_back([this, name = std::string(name), task = std::move(task)] {
    SetThreadName(name);
    run(task);
  });
}

void TaskGroup::RunHere(const Task& task) { run(task); }

void TaskGroup::run(const Task& task) {
  // "task" whatever the thread: the error's text is the same for every task of the group.
  if (Error err = RunGuarded("task", [&] { return task(context_.Token()); })) fail(err);
}

void TaskGroup::fail(Error err) {
  {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = std::move(err);
  }
  context_.RequestStop();
}

Error TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  context_.RequestStop();
  std::lock_guard lock(mutex_);
  return first_;
}

void WaitForStop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}

bool SleepFor(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace plimo
