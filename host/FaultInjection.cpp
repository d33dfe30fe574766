/*
 * Makes a chosen thread start, file-layer call or worker job fail. Each kind has its own atomics:
 * an arming function resets the count and stores the target, and the matching check counts the
 * event and compares it with that target. Nothing is counted while a kind is disarmed.
 */
#include "host/FaultInjection.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

#include "host/FileCalls.h"
#include "host/api/ThreadStart.h"

namespace kestrilo {

namespace {
std::atomic<bool> threadFaultArmed{false};
std::atomic<int> threadStartCount{0};
std::atomic<int> threadFaultAt{0};
std::atomic<bool> threadFaultSticky{false};

std::atomic<bool> fileFaultArmed{false};
std::atomic<int> fileCallCount{0};
std::atomic<int> fileFaultAt{0};
std::atomic<int> fileFaultError{0};

std::atomic<bool> jobFaultArmed{false};
std::atomic<int> jobCount{0};
std::atomic<int> jobFaultAt{0};
}  // namespace

void checkThreadStart() {
  if (!threadFaultArmed.load(std::memory_order_relaxed)) return;
  // fetch_add returns the old count, so n is 1 for the first start after arming. With a target of
  // 3 only the third start throws, or the third and all later ones when sticky.
  const int n = threadStartCount.fetch_add(1) + 1;
  const int at = threadFaultAt.load();
  if (n == at || (threadFaultSticky.load() && n > at))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "cannot start a thread");
}

void checkWorkerJob() {
  if (!jobFaultArmed.load(std::memory_order_relaxed)) return;
  if (jobCount.fetch_add(1) + 1 == jobFaultAt.load()) throw std::bad_alloc();
}

namespace fileio {
int injectedFault(bool* shortWrite) {
  *shortWrite = false;
  if (!fileFaultArmed.load(std::memory_order_relaxed)) return 0;
  const int n = fileCallCount.fetch_add(1) + 1;
  if (n != fileFaultAt.load()) return 0;
  const int error = fileFaultError.load();
  // An error of 0 stands for a short write, so a result of 0 alone does not mean that nothing was
  // injected.
  if (error == 0) *shortWrite = true;
  return error;
}
}  // namespace fileio

namespace faults {

// Disarming with 0 resets the count too, so threadStarts has to be read before it.
void failThreadStart(int nth, bool sticky) {
  threadStartCount = 0;
  threadFaultAt = nth;
  threadFaultSticky = sticky;
  threadFaultArmed = nth > 0;
}

int threadStarts() {
  return threadStartCount.load();
}

void failFileCall(int nth, int error) {
  fileCallCount = 0;
  fileFaultAt = nth;
  fileFaultError = error;
  fileFaultArmed = nth > 0;
}

int fileCalls() {
  return fileCallCount.load();
}

void failWorkerJob(int nth) {
  jobCount = 0;
  jobFaultAt = nth;
  jobFaultArmed = nth > 0;
}

int workerJobs() {
  return jobCount.load();
}

}  // namespace faults
}  // namespace kestrilo
