// A bounded set of database connections shared by threads. Each connection
// is used by one thread at a time; connections are opened on demand up to
// the bound, and a caller waits (up to a limit) when all are in use.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "model/result.h"

namespace quelto::storage {

// `Connection` offers `bool LooksAlive()`: an idle connection that no longer
// looks alive is dropped instead of handed out.
template <typename Connection>
class ConnectionPool {
 public:
  using Opener = std::function<Result<std::unique_ptr<Connection>>()>;

  // Holds one connection; gives it back to the pool when it goes away,
  // unless Discard() was called (a broken connection is never reused).
  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) pool_->Release(std::move(connection_));
    }

    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }
    void Discard() { connection_.reset(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  ConnectionPool(int size, Opener opener, std::chrono::milliseconds wait_limit)
      : size_(std::max(size, 1)), opener_(std::move(opener)), wait_limit_(wait_limit) {}

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, a newly opened one, or the opener's failure. Fails
  // with `busy_error` when none is free within the wait limit.
  Result<Lease> Acquire(const Error& busy_error) {
    auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    std::unique_lock lock(mutex_);
    while (true) {
      if (!idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (connection->LooksAlive()) return Lease(this, std::move(connection));
        connection.reset();
        lock.lock();
        --open_;
        continue;
      }
      if (open_ < size_) {
        ++open_;
        lock.unlock();
        Result<std::unique_ptr<Connection>> opened = opener_();
        if (opened.ok()) return Lease(this, std::move(*opened));
        Release(nullptr);
        return opened.error();
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= size_) {
        return busy_error;
      }
    }
  }

 private:
  void Release(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (connection) {
        idle_.push_back(std::move(connection));
      } else {
        --open_;
      }
    }
    freed_.notify_one();
  }

  const int size_;
  Opener opener_;
  const std::chrono::milliseconds wait_limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle + leased + being opened
};

}  // namespace quelto::storage
