#include "runtime/task_group.h"

#include <exception>

namespace plimo {

LinkedStopSource::LinkedStopSource(std::stop_token parent)
    : link_(std::move(parent), [this] { source_.request_stop(); }) {}

TaskGroup::TaskGroup(std::stop_token parent) : context_(std::move(parent)) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(Task task) {
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    try {
      err = task(context_.Token());
    } catch (const std::exception& e) {
      err = Errorf("task failed: {}", e.what());
    } catch (...) {
      err = New("task failed: unknown exception");
    }
    if (err) fail(err);
  });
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

}  // namespace plimo
