#pragma once
// OrderedWorkers: a few threads of a box's own that do jobs in any order, and the jobs given
// back in the order they were given (a writer formats or compresses pieces of its output on
// the workers and writes them in file order).
//
// The owner's thread submits jobs and takes them back; `work(job, worker)` runs on a worker,
// `worker` in [0, threads), so that each worker may keep state of its own (an encoder, a
// compressor) in an array the owner made. Jobs start in submission order. The threads start
// with the first job. The destructor lets the running jobs end and drops the others. What a
// job throws on its worker (a request for memory that failed) is thrown again by take(), on
// the owner's thread, where the box's run reports it.
//
// Thread safety: submit, take, pending and headDone belong to one owner thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/FaultInjection.h"
#include "host/api/ThreadStart.h"

template <class Job>
class OrderedWorkers {
 public:
  using Work = std::function<void(Job& job, int worker)>;

  // REQUIRES: threads > 0.
  OrderedWorkers(int threads, Work work) : threads_(threads), work_(std::move(work)) {}
  ~OrderedWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& t : pool_) t.join();
  }
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  int threads() const { return threads_; }
  // Jobs submitted and not taken back.
  std::size_t pending() const { return slots_.size(); }

  // Throws std::system_error when a thread cannot start (host/api/ThreadStart.h); the job is
  // then not taken, and the threads started are joined by the destructor.
  void submit(Job job) {
    while (static_cast<int>(pool_.size()) < threads_) {
      const int worker = static_cast<int>(pool_.size());
      pool_.push_back(kestrilo::startThread(&OrderedWorkers::loop, this, worker));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_.push_back(Slot{std::move(job), false});
      ++queued_;
    }
    start_.notify_one();
  }
  // True when the oldest job not taken back is done.
  bool headDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !slots_.empty() && slots_.front().done;
  }
  // The oldest job not taken back, once done; throws what its work threw. REQUIRES:
  // pending() > 0.
  Job take() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return slots_.front().done; });
    Job job = std::move(slots_.front().job);
    std::exception_ptr failure = std::move(slots_.front().failure);
    slots_.pop_front();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return job;
  }

 private:
  struct Slot {
    Job job;
    bool done;
    std::exception_ptr failure = nullptr;
  };

  void loop(int worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      start_.wait(lock, [this] { return stop_ || queued_ > 0; });
      if (stop_) return;
      // Slots stay in place while they are worked on: a deque keeps its elements where they
      // are when others come and go at its ends, and a slot is taken only once done.
      Slot& slot = slots_[slots_.size() - queued_];
      --queued_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        kestrilo::checkWorkerJob();
        work_(slot.job, worker);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      slot.failure = std::move(failure);
      slot.done = true;
      if (&slot == &slots_.front()) done_.notify_one();
    }
  }

  const int threads_;
  Work work_;
  std::mutex mutex_;
  std::condition_variable start_;  // a job was queued, or the end
  std::condition_variable done_;   // the oldest job is done
  std::deque<Slot> slots_;         // in submission order: done or not, started or queued
  std::size_t queued_ = 0;         // the last `queued_` slots wait for a worker
  bool stop_ = false;
  std::vector<std::thread> pool_;
};
