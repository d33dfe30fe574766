/*
 * Covers the start of a lookup step: whether the master loads pin 1, how a clone waits for it, and
 * whether the keys of both pins exist and agree in meta-type. Failures end in failLookup, or in
 * stopAfterLoggedFailure when the message is already out. The meaning of true differs:
 * keyTypesDiffer returns it for failure, resolveSlaveKey and awaitSlaveOfMaster for success.
 */
#include "actions/join/SlaveKeyLoader.h"

#include "host/api/MainUI.h"
#include "host/api/RunContext.h"

namespace kestrilo {

bool failLookup(ActionItem* action, const QString& message) {
  if (runStopped(action)) return true;
  return abortWithError(action, message);
}

bool stopAfterLoggedFailure(ActionItem* action) {
  return abortLoggedRun(action);
}

bool masterMustLoad(const ActionItem& master, const OneRow* first) {
  return first || (master.parallelContext && master.parallelContext->cloneCount > 0);
}

bool awaitSlaveOfMaster(ActionItem& clone, ParallelInstances& own, const ParallelInstances& master,
                        const char* missing) {
  switch (own.awaitMaster(clone, master)) {
    case ParallelInstances::Start::kStop:
      return false;
    case ParallelInstances::Start::kOnOwn:
      // Only the master reads pin 1: a clone cannot go on without what it loaded.
      failLookup(&clone, QString::fromLatin1(missing));
      return false;
    case ParallelInstances::Start::kCopyMaster:
      break;
  }
  return true;
}

bool resolveSlaveKey(ActionItem* action, const OneRow& slaveFirst, const QString& name,
                     SlaveKey* key) {
  key->column = slaveFirst.getIndexOfColumn(name);
  if (key->column < 0) {
    failLookup(action, QString("Cannot find column '%1' on pin 1.").arg(name));
    return false;
  }
  // Type and form are set only once the column is found; after a failure they keep their earlier
  // values.
  key->type = slaveFirst.getMetaType(key->column);
  key->form = &keyIndexFormFor(key->type);
  return true;
}

int findMainKey(ActionItem* action, const OneRow& first, const QString& name) {
  const int column = first.getIndexOfColumn(name);
  if (column < 0) failLookup(action, QString("Cannot find column '%1' on pin 0.").arg(name));
  return column;
}

bool keyTypesDiffer(ActionItem* action, char mainType, char slaveType) {
  // Equal types pass before the run state is looked at, so false does not tell that the run is
  // still going.
  if (mainType == slaveType) return false;
  if (runStopped(action)) return true;
  MainUI::addLog(4, QString("Metatype of keys do not match (%1<>%2).")
                        .arg(QChar::fromLatin1(mainType))
                        .arg(QChar::fromLatin1(slaveType)));
  return stopAfterLoggedFailure(action);
}

}  // namespace kestrilo
