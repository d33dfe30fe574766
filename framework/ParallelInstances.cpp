/*
 * Makes the clones of a box wait for their master's first step, and the master wait for its clones
 * at the end. The master records one outcome per run and then releases permits; a clone takes one
 * permit and reads that outcome to choose its way. beginRun must come before each run, or release
 * finds the old outcome and gives no permits.
 */
#include "framework/ParallelInstances.h"

#include "host/api/RunContext.h"

namespace {
constexpr int kMetaReadyPermits = 1000;
}

void ParallelInstances::beginRun() {
  outcome_.store(kNone, std::memory_order_relaxed);
  finished_ = false;
}

bool ParallelInstances::isClone(const ActionItem& action) {
  return action.parallelContext && action.parallelContext->masterAction;
}

void ParallelInstances::release(ActionItem& owner, Outcome outcome) {
  if (isClone(owner) || !owner.parallelContext) return;
  int expected = kNone;
  // The first outcome stands: a withhold after a publish finds kPublished, not kNone, and returns,
  // so the permits are released once.
  if (!outcome_.compare_exchange_strong(expected, outcome, std::memory_order_release)) return;
  owner.parallelContext->metaReady.release(kMetaReadyPermits);
}

void ParallelInstances::publish(ActionItem& owner) {
  release(owner, kPublished);
}

void ParallelInstances::withhold(ActionItem& owner) {
  release(owner, kWithheld);
}

ParallelInstances::Start ParallelInstances::awaitMaster(ActionItem& clone,
                                                        const ParallelInstances& master) {
  ActionItem* masterAction = clone.parallelContext->masterAction;
  masterAction->parallelContext->metaReady.acquire(1);
  // Tested after waking, because an aborted run also releases permits.
  if (clone.runContext->runState.load() != kRunGoing) return Start::kStop;
  // A release by the engine's wakeAll, or a withhold without an error, leaves nothing to copy.
  return master.outcome_.load(std::memory_order_acquire) == kPublished ? Start::kCopyMaster
                                                                       : Start::kOnOwn;
}

void ParallelInstances::finish(ActionItem& owner) {
  if (finished_ || !owner.parallelContext) return;
  // A second finish must neither release another clonesDone permit nor wait for permits already
  // taken.
  finished_ = true;
  ParallelContext* context = owner.parallelContext;
  if (context->masterAction) {
    context->masterAction->parallelContext->clonesDone.release(1);
    return;
  }
  if (context->cloneCount > 0) context->clonesDone.acquire(context->cloneCount);
  // Permits no clone took would let a clone of the next run pass before this master is ready.
  context->metaReady.tryAcquire(context->metaReady.available());
}
