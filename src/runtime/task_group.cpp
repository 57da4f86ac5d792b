/*
 * Runs a group's tasks on new threads, on the caller's thread or on none of their own, and gathers
 * their outcome. Errors go through fail, which keeps the first one and then stops the shared
 * context, so the other tasks see the stop through their token. Wait joins the threads, waits for
 * started_ to reach 0, stops the context and drops the stop callbacks before it reads the error.
 */
#include "runtime/task_group.h"

#include <atomic>
#include <condition_variable>
#include <memory>

#include "runtime/thread_guard.h"
#include "runtime/thread_name.h"

namespace plimo {

// The callback runs inside this constructor when the parent has already stopped, so source_ must
// be declared before link_.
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

void TaskGroup::OnStop(Task task) {
  onStop_.emplace_back(context_.Token(), [this, task = std::move(task)] { run(task); });
}

void TaskGroup::Start(const std::function<void(std::stop_token, Done)>& start) {
  {
    std::lock_guard lock(mutex_);
    // Counted before `start` runs, because it may call done before it returns.
    ++started_;
  }
  auto called = std::make_shared<std::atomic<bool>>(false);
  Done done = [this, called](Error err) {
    // Only the first caller passes: a second decrement would wrap the unsigned count and leave
    // Wait waiting.
    if (called->exchange(true)) return;
    // Stored before the count drops, so that Wait cannot return without this error.
    if (err) fail(std::move(err));
    std::lock_guard lock(mutex_);
    --started_;
    ended_.notify_all();
  };
  // A start that throws has ended the task, unless it reported the end itself.
  if (Error err = RunGuarded("task", [&] { start(context_.Token(), done); })) done(err);
}

void TaskGroup::run(const Task& task) {
  // "task" whatever the thread: the error's text is the same for every task of the group.
  if (Error err = RunGuarded("task", [&] { return task(context_.Token()); })) fail(err);
}

void TaskGroup::fail(Error err) {
  {
    std::lock_guard lock(mutex_);
    if (!first_) first_ = std::move(err);
  }
  // Outside the lock: the stop runs the OnStop tasks on this thread, and one that fails comes back
  // here for mutex_.
  context_.RequestStop();
}

Error TaskGroup::Wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return started_ == 0; });
  }
  context_.RequestStop();
  // Waits for a task of OnStop that another thread's stop is running now.
  onStop_.clear();
  std::lock_guard lock(mutex_);
  return first_;
}

void WaitForStop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate stays false, so spurious wakeups go back to waiting and only the stop ends it.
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
