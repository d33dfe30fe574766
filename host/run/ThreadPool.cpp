/*
 * Gives each task to a waiting thread or starts a new one, under one mutex that is let go while a
 * task runs or a thread waits. A worker takes tasks until it has been idle too long, then marks
 * itself done; a later run() or the destructor joins it.
 */
#include "host/run/ThreadPool.h"

#include "host/api/ThreadStart.h"

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool;
  return pool;
}

ThreadPool::~ThreadPool() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
  reapDone();
}

void ThreadPool::reapDone() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Joining with mutex_ held cannot block for ever: done is set under the mutex, and the worker
    // does not take it again.
    it->thread.join();
    it = workers_.erase(it);
  }
}

void ThreadPool::run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  // idle_ still counts threads that were woken but have not run yet, so the queue length is
  // compared: with one idle thread, a second quick task makes 2 > 1 and starts a thread.
  if (static_cast<int>(tasks_.size()) <= idle_) {
    wake_.notify_one();
    return;
  }
  reapDone();
  ++threads_;
  Worker* worker = &workers_.emplace_back();
  try {
    worker->thread = kestrilo::startThread([this, worker] { work(worker); });
  } catch (...) {
    workers_.pop_back();
    --threads_;
    tasks_.pop_back();
    throw;
  }
}

int ThreadPool::threadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void ThreadPool::work(Worker* self) {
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
  self->done = true;
  ended_.notify_all();
}
