#pragma once
// SlaveKeyLoader: the first-step pieces the two lookup actions (FilterOnKey, InMemoryJoin)
// share: the master/clone start, the key columns of both pins and their meta-types, and the
// reading of every pin-1 row.
//
// Errors follow the actions' convention: the message is logged, hasError is set, kRunAborted
// is written into the run state, and the function returns true (or the step does). An
// instance that finds the run already stopped by another logs nothing more.
// Thread safety: each call touches only the given instance, except awaitSlaveOfMaster, which
// reads the master's handshake as ParallelInstances allows.

#include <QString>

#include "actions/join/KeyIndexForms.h"
#include "framework/ParallelInstances.h"
#include "host/api/ActionFailure.h"
#include "host/api/ActionItem.h"
#include "host/api/OneRow.h"

namespace kestrilo {

// The key column of pin 1, taken from its first row.
struct SlaveKey {
  int column = -1;
  char type = 'U';
  const KeyIndexForm* form = nullptr;
};

// Logs `message` as an error and stops the run, unless the run is already stopped. True.
bool failLookup(ActionItem* action, const QString& message);
// Stops the run after a failure whose message was already logged (the index logs its own). True.
bool stopAfterLoggedFailure(ActionItem* action);

// True when a master (or lone instance) has to read pin 1: it has a row of its own, or clones
// that never read pin 1 wait for its table.
bool masterMustLoad(const ActionItem& master, const OneRow* first);

// A clone's wait for its master, before its first row. True: the master's slave side is
// ready to copy. False: the clone's first step ends (returns true), because the run stopped
// or because the master shared nothing; then `missing` is logged as an error.
bool awaitSlaveOfMaster(ActionItem& clone, ParallelInstances& own, const ParallelInstances& master,
                        const char* missing);

// Finds `name` on the first pin-1 row; false after "Cannot find column 'NAME' on pin 1.".
bool resolveSlaveKey(ActionItem* action, const OneRow& slaveFirst, const QString& name,
                     SlaveKey* key);
// The column of `name` on the first pin-0 row; -1 after "Cannot find column 'NAME' on pin 0.".
int findMainKey(ActionItem* action, const OneRow& first, const QString& name);
// True (the run stops) when a master key's meta-type is not the slave key's: the level-4
// "Metatype of keys do not match (M<>S)." unless another instance stopped the run first.
bool keyTypesDiffer(ActionItem* action, char mainType, char slaveType);

// Hands `row` and every later row of `pin` to `take(const OneRow&)`, which returns true to
// stop (after its own error). True when the run stops: by `take`, or by any instance.
template <class Take>
bool readPinRows(ActionItem& action, int pin, OneRow* row, Take take) {
  while (row) {
    action.activityState = 10;
    if (take(*row)) return true;
    row = action.getNextRowFromInPin(pin);
    if (runStopped(&action)) return true;
  }
  return false;
}
template <class Take>
bool readSlaveRows(ActionItem& action, OneRow* row, Take take) {
  return readPinRows(action, 1, row, take);
}

}  // namespace kestrilo
