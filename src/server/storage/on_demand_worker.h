// A thread of its own for a slow chore that a hot path asks for: Wake()
// returns at once, and the chore runs once for each wake that finds it
// idle. A wake while it runs is dropped; the caller asks again when it
// still needs it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quelto::storage {

class OnDemandWorker {
 public:
  explicit OnDemandWorker(std::function<void()> chore);
  OnDemandWorker(const OnDemandWorker&) = delete;
  OnDemandWorker& operator=(const OnDemandWorker&) = delete;
  ~OnDemandWorker() { Stop(); }

  void Wake();
  // Stops the thread; a chore under way finishes first. For an owner whose
  // chore uses what the owner's destructor frees.
  void Stop();

 private:
  void Run();

  std::function<void()> chore_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelto::storage
