#pragma once
// ParallelInstances: the handshake between the master and the clones of one box that the
// engine runs as several instances on different threads.
//
// Each instance holds one. The master (parallelContext->masterAction null) does the whole
// first step, then publish()es: 1000 permits of its metaReady are released and its shared
// members become readable. A master whose first step ends without shared state (an error, an
// empty pin 0) calls withhold() instead, so that no clone waits forever on it. A clone calls
// awaitMaster() with the master's ParallelInstances before its first row.
//
// endCompute: finish() in a clone releases one permit of the master's clonesDone; in the
// master it acquires cloneCount permits (every clone has ended) before the caller frees data
// the clones read, and drops permits left over so that the next run starts clean.
//
// Thread safety: publish/withhold on the master's thread, awaitMaster on a clone's; the
// semaphore orders the master's writes of shared members before the clones' reads.

#include <atomic>

#include "host/api/ActionItem.h"

class ParallelInstances {
 public:
  enum class Start {
    kStop,        // the run no longer goes on: the clone's step returns true
    kCopyMaster,  // the master's shared state is ready to copy
    kOnOwn,       // the master had nothing to share: the clone does the whole first step
  };

  ParallelInstances() = default;
  ParallelInstances(const ParallelInstances&) = delete;
  ParallelInstances& operator=(const ParallelInstances&) = delete;

  // Forgets the previous run's handshake; call from resetCompute.
  void beginRun();

  static bool isClone(const ActionItem& action);
  // The master of a clone as its own class; null in a master or a lone instance.
  template <class Action>
  static Action* masterOf(const ActionItem& clone);

  // --- master side; no effect in a clone or after the first call of either in a run
  void publish(ActionItem& owner);
  void withhold(ActionItem& owner);

  // --- clone side: waits for the master's publish() or withhold() (or the engine's wakeAll)
  Start awaitMaster(ActionItem& clone, const ParallelInstances& master);

  // --- endCompute, master and clones alike
  void finish(ActionItem& owner);

 private:
  enum Outcome { kNone, kPublished, kWithheld };
  void release(ActionItem& owner, Outcome outcome);

  std::atomic<int> outcome_{kNone};
  bool finished_ = false;
};

template <class Action>
Action* ParallelInstances::masterOf(const ActionItem& clone) {
  if (!clone.parallelContext) return nullptr;
  return static_cast<Action*>(clone.parallelContext->masterAction);
}
