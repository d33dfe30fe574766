#pragma once
// startThread: how the engine and the actions start their threads, so that a failure to start
// one (the system out of threads or memory) takes one path that a test can also take on demand
// (host/FaultInjection.h). It throws std::system_error, as std::thread does; the owner of the
// threads must still stop and join those it had started (a constructor that throws runs no
// destructor), and the runner turns the exception into an error of the box (exit 1).

#include <thread>
#include <utility>

namespace kestrilo {

// Throws std::system_error (resource_unavailable_try_again) when a test asked this start to
// fail; otherwise returns.
void checkThreadStart();

template <class... Args>
std::thread startThread(Args&&... args) {
  checkThreadStart();
  return std::thread(std::forward<Args>(args)...);
}

}  // namespace kestrilo
