#pragma once
// ThreadPool: threads kept from one run for the next, so that a process that runs many small
// graphs (the action tests run thousands) does not start and end a thread per instance of
// every run.
//
// Every task starts at once on a thread of its own: the instances of a run wait on one another,
// so none may queue behind another. run() hands the task to an idle thread, else starts a new
// one. A thread idle for kIdleLimit ends. The destructor (at process exit, for shared()) joins
// every thread, so that no thread is still ending (running the thread-local destructors of Qt
// and the C++ runtime) while the process destroys the globals those destructors use; it must
// not run while a task does.
//
// Thread safety: run() may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class ThreadPool {
 public:
  static ThreadPool& shared();

  ThreadPool() = default;
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void run(std::function<void()> task);
  // Threads the pool holds now, busy or idle.
  int threadCount();

  static constexpr std::chrono::seconds kIdleLimit{10};

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // its loop has ended: joining it waits only for the thread's exit
  };

  void work(Worker* self);
  // Joins the workers whose loop has ended. Called with mutex_ held.
  void reapDone();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  int idle_ = 0;
  int threads_ = 0;  // workers whose loop goes on
  bool stopping_ = false;
};
