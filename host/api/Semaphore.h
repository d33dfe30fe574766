#pragma once
// Semaphore: a counting semaphore with the calls of QSemaphore that actions use (acquire,
// tryAcquire, release, available), built on the standard library's mutex and condition
// variable.
//
// Why not QSemaphore: Qt's locks are futexes that ThreadSanitizer cannot see, so every read
// a clone makes of what its master published before release() would be reported as a race.
// With this one the order the semaphore gives is visible to the sanitizer too.
//
// Thread safety: every call may come from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

class Semaphore {
 public:
  explicit Semaphore(int permits = 0) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until `n` permits are free, then takes them.
  void acquire(int n = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    freed_.wait(lock, [&] { return permits_ >= n; });
    --waiting_;
    permits_ -= n;
  }
  // Takes `n` permits when they are free; false, taking none, otherwise.
  bool tryAcquire(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (permits_ < n) return false;
    permits_ -= n;
    return true;
  }
  // As tryAcquire, waiting at most `timeoutMs` milliseconds (a negative timeout waits for ever).
  bool tryAcquire(int n, int timeoutMs) {
    if (timeoutMs < 0) {
      acquire(n);
      return true;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    const bool got =
        freed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return permits_ >= n; });
    --waiting_;
    if (got) permits_ -= n;
    return got;
  }
  void release(int n = 1) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      permits_ += n;
    }
    freed_.notify_all();
  }
  int available() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return permits_;
  }
  // Threads blocked in acquire or in a timed tryAcquire (the engine's check that a master
  // released its clones).
  int waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int permits_;
  int waiting_ = 0;
};
