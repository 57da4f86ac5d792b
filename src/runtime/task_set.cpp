/*
 * Keeps a list of background threads, each with a flag that it sets as its last step. Go sweeps
 * out the flagged entries before it adds one; StopAll takes the whole list and ends it.
 */
#include "runtime/task_set.h"

#include "runtime/thread_guard.h"

namespace plimo {

TaskSet::~TaskSet() { StopAll(); }

void TaskSet::StopAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  // All are asked before the first join, so that they wind down side by side. mutex_ is free by
  // now, so a Go meanwhile need not wait for the joins.
  for (Task& t : tasks) t.thread.request_stop();
  for (Task& t : tasks) t.thread.join();
}

void TaskSet::Go(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](Task& t) { return t.done->load(); });  // joins the finished ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(
      Task{done, std::jthread([task = std::move(task), done](std::stop_token st) {
             static_cast<void>(RunGuarded("background task", [&] { task(st); }));
             done->store(true);
           })});
}

}  // namespace plimo
