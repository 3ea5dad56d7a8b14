#include "server/host/change_workers.h"

#include <algorithm>
#include <utility>

namespace quelto::server {

ChangeWorkers::ChangeWorkers(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

ChangeWorkers::~ChangeWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ChangeWorkers::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A job waiting beside others that are already queued needs a thread of
    // its own, or it would wait for their commits before its own begins.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  ready_.notify_one();
}

void ChangeWorkers::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace quelto::server
