/*
 * Runs the chore on the worker's own thread. Wake sets wanted_ under the mutex unless running_ is
 * set, and Run clears wanted_ before each chore so a later wake starts a fresh run.
 */
#include "server/storage/on_demand_worker.h"

#include <utility>

namespace quelto::storage {

OnDemandWorker::OnDemandWorker(std::function<void()> chore)
    : chore_(std::move(chore)), thread_([this] { Run(); }) {}

void OnDemandWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Join waits for a running chore to return, because Run checks stopping_ only between chores.
  if (thread_.joinable()) thread_.join();
}

void OnDemandWorker::Wake() {
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    wanted_ = true;
  }
  wake_.notify_one();
}

void OnDemandWorker::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || wanted_; });
    if (stopping_) return;
    wanted_ = false;
    running_ = true;
    lock.unlock();
    chore_();
    lock.lock();
    running_ = false;
  }
}

}  // namespace quelto::storage
