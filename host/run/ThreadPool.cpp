#include "host/run/ThreadPool.h"

#include <thread>

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool;
  return pool;
}

ThreadPool::~ThreadPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

void ThreadPool::run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  if (static_cast<int>(tasks_.size()) <= idle_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { work(); }).detach();
}

int ThreadPool::threadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void ThreadPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, kIdleLimit, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (!woken || tasks_.empty()) break;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the thread counts as idle
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}
