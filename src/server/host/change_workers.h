// Threads that serve requests which may change something. Such a request
// waits for the store's durable commit; run on one of these threads, that wait
// holds no I/O worker, so reads go on meanwhile and many writes can wait
// together for one commit. Threads start when work arrives (up to the
// bound) and stay until the pool goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelto::server {

class ChangeWorkers {
 public:
  explicit ChangeWorkers(std::size_t max_threads);
  ChangeWorkers(const ChangeWorkers&) = delete;
  ChangeWorkers& operator=(const ChangeWorkers&) = delete;
  // Runs every job already submitted, then joins the threads.
  ~ChangeWorkers();

  // Runs `job` on a pool thread: an idle one, a new one while fewer than the
  // bound run, or the next to become free. Safe from any thread.
  void Submit(std::function<void()> job);

 private:
  void Work();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quelto::server
