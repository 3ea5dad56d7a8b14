/*
 * Runs the task at once on its own thread, then again after each period, until the destructor sets
 * stopping_ and wakes the wait.
 */
#include "server/host/periodic_task.h"

#include <utility>

namespace quelto::server {

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> task)
    : period_(period), task_(std::move(task)), thread_([this] { Run(); }) {}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  thread_.join();
}

void PeriodicTask::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    task_();
    lock.lock();
    // The predicate ignores spurious wakes and returns early on a stop.
    stop_signal_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace quelto::server
