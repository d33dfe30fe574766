#pragma once
// The first step of an action whose parallel master reads a side table on pin 1 for all its
// instances (the engine gives pins above 0 to the master only).
//
// The master reads the table and releases its clones even when its own share of pin 0 is
// empty, so that every clone finds the table; a lone instance with an empty pin 0 reads
// nothing. A clone waits for the master and copies its table. Either then goes on with its own
// first row of pin 0.
//
//   OneRow* first = nullptr;
//   if (startWithMasterSideTable(self, self->parallel_, &first, readTable, copyTable))
//     return true;
//
// readTable() reads pin 1 into the instance and returns true when the step must end (the run
// stopped); copyTable(master) copies the master's table into a clone. Returns true when the
// step ends here; otherwise *first is the instance's first row of pin 0.
// REQUIRES: Action derives from ActionItem and `masterParallel(master)` gives the master's
// ParallelInstances.

#include "framework/ParallelInstances.h"
#include "host/api/ActionItem.h"

template <class Action, class ReadTable, class CopyTable, class MasterParallel>
bool startWithMasterSideTable(Action* self, ParallelInstances& parallel, OneRow** first,
                              ReadTable readTable, CopyTable copyTable,
                              MasterParallel masterParallel) {
  *first = self->getNextRowFromInPin(0);
  if (!ParallelInstances::isClone(*self)) {
    const bool clones = self->parallelContext && self->parallelContext->cloneCount > 0;
    if ((!*first && !clones) || readTable()) {
      parallel.withhold(*self);
      return true;
    }
    parallel.publish(*self);
    return !*first;
  }
  if (!*first) return true;
  Action* master = ParallelInstances::masterOf<Action>(*self);
  switch (parallel.awaitMaster(*self, masterParallel(*master))) {
    case ParallelInstances::Start::kStop:
      return true;
    case ParallelInstances::Start::kCopyMaster:
      copyTable(*master);
      break;
    case ParallelInstances::Start::kOnOwn:
      break;
  }
  return false;
}
